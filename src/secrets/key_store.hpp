#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace tavik::secrets {

inline constexpr std::string_view kServiceName = "Tavik Desktop Assistant";

// The operating system's credential store: one secret per (service, account) pair.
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

// The environment's key for the provider, trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_key(ProviderId provider);

// The key to use: the stored one when not blank, else the environment's.
Result<std::optional<std::string>> read_key(std::string_view service, ProviderId provider);

Result<void> set_api_key(std::string_view service, ProviderId provider, std::string_view key);
Result<void> delete_api_key(std::string_view service, ProviderId provider);

enum class KeyStatus : std::uint8_t { Keystore, Environment, Missing };
struct ProviderKeyStatus {
  ProviderId provider;
  KeyStatus status;
};
std::vector<ProviderKeyStatus> key_statuses(std::string_view service);

}  // namespace tavik::secrets
