#pragma once

// The keyring's own dialogs (its password prompt, and the one that makes a new keyring), driven over the
// Secret Service's D-Bus interface. libsecret's own prompting calls never return once their cancellable is
// cancelled while the dialog is open, and a program that quits, or a call that is stopped, must not wait on a
// dialog nobody answers. Internal to the Secret Service store.

#include <libsecret/secret.h>

#include <string>
#include <vector>

#include "core/result.hpp"
#include "secrets/key_store.hpp"

namespace tavik::secrets::detail {

// A GError of a Secret Service call as a TavikError: cancelled for a cancelled call, the locked description
// for a locked object, else a secret error with the error's own text.
TavikError failure_of(const GError* error);

// Unlocks the items or collections at `paths`. `wait` is told the unlock dialog only when the keyring shows
// one. Kind cancelled when any of them stays locked: the dialog was dismissed or could not be shown, or
// `cancellable` was cancelled, which closes the dialog.
Result<void> unlock_objects(SecretService* service, const std::vector<std::string>& paths, const DialogWait& wait,
                            GCancellable* cancellable);

// Makes the default keyring of a desktop that has none and answers its object path; the keyring asks for the
// new keyring's password in its dialog, which `wait` is told. Kind cancelled as for an unlock.
Result<std::string> create_default_keyring(SecretService* service, const DialogWait& wait, GCancellable* cancellable);

}  // namespace tavik::secrets::detail
