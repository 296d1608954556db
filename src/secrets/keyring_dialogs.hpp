#pragma once

// The keyring's own dialogs (its password prompt, and the one that makes a new keyring), driven over the
// Secret Service's D-Bus interface. libsecret's own prompting calls never return once their cancellable is
// cancelled while the dialog is open, and a program that quits, or a call that is stopped, must not wait on a
// dialog nobody answers, nor on one whose keyring went away. Internal to the Secret Service store.

#include <libsecret/secret.h>

#include <string>
#include <vector>

#include "core/result.hpp"
#include "secrets/cancellation.hpp"
#include "secrets/key_store.hpp"

namespace tavik::secrets::detail {

// Unlocks the items or collections at `paths`. `wait` is told the unlock dialog only when the keyring shows
// one; the user's time in it does not count against `cancellation`'s deadline. Kind cancelled when any of them
// stays locked: the dialog was dismissed or could not be shown, or `cancellation` was stopped, which closes the
// dialog; and, with kKeyringClosedDuringDialog for its message, when the keyring went away while it showed, which
// is logged as "secrets.keyring.closed_during_dialog" with the dialog's name.
Result<void> unlock_objects(SecretService* service, const std::vector<std::string>& paths, const DialogWait& wait,
                            Cancellation& cancellation);

// Makes the default keyring of a desktop that has none and answers its object path; the keyring asks for the
// new keyring's password in its dialog, which `wait` is told. Kind cancelled as for an unlock.
Result<std::string> create_default_keyring(SecretService* service, const DialogWait& wait, Cancellation& cancellation);

}  // namespace tavik::secrets::detail
