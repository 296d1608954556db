#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/settings.hpp"

// API keys live in the operating system's credential store, one entry per provider, with an environment
// variable per provider as the fall-back. No key is ever logged or written anywhere else.
namespace tavik::secrets {

inline constexpr std::string_view kServiceName = "Tavik Desktop Assistant";
// Far beyond any provider's keys, and beyond what servers accept in one header line.
inline constexpr std::size_t kMaxApiKeyCharacters = 16384;

// The description of a read that found the entry in a locked keyring: the key is stored, but cannot be had
// until the user unlocks the keyring.
inline constexpr std::string_view kKeyringLocked = "the keyring is locked";

// The operating system's credential store: one secret per (service, account) pair. Every failure is a secret
// error carrying the store's own description, whether the store could not be opened at all or one operation
// on it failed.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, none when no entry exists, or the store's description of a failure.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  virtual Result<void> store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// The store every key operation uses; the Secret Service store unless a test put another in place.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The provider's account name in the store ("openai-compatible") and its environment fall-back.
std::string_view account_name(ProviderId provider);
std::optional<std::string_view> env_variable(ProviderId provider);

// The environment's key for the provider, trimmed of Unicode white space; none when unset, not valid UTF-8 or
// blank. Read anew at every call.
std::optional<std::string> env_key(ProviderId provider);

// The key to use: the stored one, exactly as stored, when it is not blank; else the environment's. When the
// store cannot be opened or fails to read, the failure is logged as a warning and the environment answers, so
// a broken store never stops a turn. A key in a locked keyring is not a missing one: without an environment
// key the call fails with provider_unconfigured, reason "the keyring is locked. Unlock it and try again.",
// and "secrets.keyring.locked" is logged once until a read finds the keyring open again.
Result<std::optional<std::string>> read_key(std::string_view service, ProviderId provider);

// Stores the key trimmed of surrounding white space; a blank key deletes the entry instead. Refused with
// invalid input: the mock provider, a key that is not valid UTF-8, and a key with a control character
// (below U+0020, or U+007F) inside it, which could never be sent in a request header; and a key longer
// than kMaxApiKeyCharacters, far beyond any provider's keys.
Result<void> set_api_key(std::string_view service, ProviderId provider, std::string_view key);
// Deletes the provider's entry; an entry that does not exist counts as deleted.
Result<void> delete_api_key(std::string_view service, ProviderId provider);

enum class KeyStatus : std::uint8_t { Keystore, Environment, Missing, Locked };
struct ProviderKeyStatus {
  ProviderId provider;
  KeyStatus status;
  friend bool operator==(const ProviderKeyStatus&, const ProviderKeyStatus&) = default;
};

// Where each provider's key would come from, for groq, xai, openai_compatible and mock in that order. A key
// in a locked keyring is "locked" unless the environment supplies one; other store failures count as an
// empty store and are neither reported nor logged. Never cached.
std::vector<ProviderKeyStatus> key_statuses(std::string_view service);

// "keystore", "environment", "missing", "locked".
std::string_view wire_name(KeyStatus status);
// [{"provider":"groq","status":"keystore"},…]
nlohmann::ordered_json to_json(std::span<const ProviderKeyStatus> statuses);

}  // namespace tavik::secrets
