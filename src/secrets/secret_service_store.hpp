#pragma once

#include <memory>

#include "secrets/key_store.hpp"

namespace tavik::secrets {

// The credential store of the desktop session: the Secret Service over D-Bus (GNOME Keyring, KWallet,
// KeePassXC…). Each (service, account) pair is one item of the default collection. Opening is retried at every
// operation, so a store that appears later is found.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace tavik::secrets
