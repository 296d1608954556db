/*
 * Reads, saves and removes providers' API keys in the shared credential store, and reports where
 * each key comes from. Reading prefers a stored key and falls back to the environment, while
 * saving and removing touch the store alone. Callers hand in the service name and the stop or
 * dialog wait, which go through to the store. Failures are told apart by kind and text, because a
 * locked or silent keyring needs its own hint and log event.
 */
#include "secrets/key_store.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "core/chat.hpp"
#include "core/payloads.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "secrets/secret_service_store.hpp"

namespace tavik::secrets {
namespace {

constexpr std::string_view kTarget = "tavik_lib::secrets";

// Also the order in which key_statuses lists the providers.
constexpr std::array<ProviderId, 4> kProviders{ProviderId::Groq, ProviderId::Xai, ProviderId::OpenAiCompatible,
                                               ProviderId::Mock};

// Guards `current_store`, which commands and background tasks read while a test may replace it.
std::mutex store_mutex;
// Null until first asked for; setting it to null makes the next request build the Secret Service
// store again.
std::shared_ptr<CredentialStore> current_store;

// Works on bytes: those of multi-byte UTF-8 characters are 0x80 or above and do not match.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// The store's own words for a failure, which log fields carry without the message's prefix.
std::string store_description(const TavikError& error) {
  if (const auto* secret = std::get_if<errors::Secret>(&error.value())) return secret->text;
  return error.message();
}

// The lock is recognised by its exact text, so a store must report it as kKeyringLocked, as
// failure_of does.
bool is_locked(const TavikError& error) {
  return error.kind() == ErrorKind::Secret && store_description(error) == kKeyringLocked;
}

bool is_not_answering(const TavikError& error) {
  return error.kind() == ErrorKind::Secret && store_description(error) == kKeyringNotAnswering;
}

// Set while the keyring is known to be locked, so that the log says so once and not at every read.
std::atomic<bool> locked_logged{false};

// One event for a hung keyring whatever the call, so that one search finds every call it held up.
void log_not_answering(std::string_view operation, ProviderId provider) {
  log::warn(kTarget, "secrets.keyring.not_answering", {{"operation", operation}, {"provider", debug_name(provider)}});
}

}  // namespace

// The caller shares ownership, so a store replaced in the middle of a call lives until that call
// is done.
std::shared_ptr<CredentialStore> credential_store() {
  const std::lock_guard lock(store_mutex);
  if (current_store == nullptr) current_store = make_secret_service_store();
  return current_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  const std::lock_guard lock(store_mutex);
  current_store = std::move(store);
}

// Entries are saved and looked up under these names; changing one would leave keys already saved
// out of reach.
std::string_view account_name(ProviderId provider) {
  switch (provider) {
    case ProviderId::Groq: return "groq";
    case ProviderId::Xai: return "xai";
    case ProviderId::OpenAiCompatible: return "openai-compatible";
    case ProviderId::Mock: return "mock";
  }
  return "mock";
}

std::optional<std::string_view> env_variable(ProviderId provider) {
  switch (provider) {
    case ProviderId::Groq: return "GROQ_API_KEY";
    case ProviderId::Xai: return "XAI_API_KEY";
    case ProviderId::OpenAiCompatible: return "OPENAI_COMPATIBLE_API_KEY";
    case ProviderId::Mock: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> env_key(ProviderId provider) {
  const auto name = env_variable(provider);
  if (!name) return std::nullopt;
  // The view is copied because getenv needs a terminated string.
  const char* value = std::getenv(std::string(*name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  // Text that is not UTF-8 counts as no key at all, just like a blank value.
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view key = text::trim_white_space(raw);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Succeeds with no value when neither source has a key. It fails only for a cancelled read, or for
// a locked or silent keyring with no environment key to stand in.
Result<std::optional<std::string>> read_key(std::string_view service, ProviderId provider, std::stop_token stop) {
  auto read = credential_store()->read(service, account_name(provider), std::move(stop));
  // Comes first, so that a stopped task ends here and does not carry on with the environment's
  // key.
  if (!read && read.error().kind() == ErrorKind::Cancelled) return fail(std::move(read).error());
  if (!read && is_not_answering(read.error())) {
    log_not_answering("Read", provider);
    if (auto environment = env_key(provider)) return environment;
    return fail(TavikError::provider_unconfigured(std::string(provider_label(provider)),
                                                  std::string(kUnansweredKeyReason), std::string(kUnansweredKeyHint)));
  }
  if (!read && is_locked(read.error())) {
    // The exchange returns the previous value, so of several reads that meet the lock at once, one
    // logs it.
    if (!locked_logged.exchange(true))
      log::warn(kTarget, "secrets.keyring.locked", {{"provider", debug_name(provider)}});
    if (auto environment = env_key(provider)) return environment;
    return fail(TavikError::provider_unconfigured(std::string(provider_label(provider)), std::string(kLockedKeyReason),
                                                  std::string(kLockedKeyHint)));
  }
  if (!read) {
    // Whether the store could not be opened or this entry could not be read, the turn goes on with the
    // environment's key.
    log::warn(kTarget, "secrets.read.failed",
              {{"error", store_description(read.error())}, {"provider", debug_name(provider)}});
    return env_key(provider);
  }
  // A read that worked, even one that found no entry, rearms the message for the next lock.
  locked_logged.store(false);
  // A blank entry counts as none; any other is returned as stored, without trimming.
  if (*read && !text::is_blank(**read)) return std::move(*read);
  return env_key(provider);
}

Result<void> set_api_key(std::string_view service, ProviderId provider, std::string_view key, const DialogWait& wait) {
  if (provider == ProviderId::Mock)
    return fail(TavikError::invalid_input("The mock provider does not use an API key."));
  if (!text::is_valid_utf8(key)) return fail(TavikError::invalid_input("The API key is not valid UTF-8 text."));
  const std::string_view trimmed = text::trim_white_space(key);
  // A blank key is a request to clear the saved one.
  if (trimmed.empty()) return delete_api_key(service, provider, wait);
  // Checked after trimming, so only control characters left within the key are refused.
  if (has_control_character(trimmed))
    return fail(TavikError::invalid_input(
        "The API key contains a control character, such as a tab or a line break. Paste the key again."));
  // The limit counts characters, not bytes, and a key of exactly that length is accepted.
  if (text::count_characters(trimmed) > kMaxApiKeyCharacters)
    return fail(TavikError::invalid_input(
        fmt::format("The API key is longer than {} characters. Paste the key again.", kMaxApiKeyCharacters)));
  auto stored = credential_store()->store(service, account_name(provider), trimmed, wait);
  if (!stored) {
    if (is_not_answering(stored.error())) log_not_answering("Save", provider);
    return stored;
  }
  log::info(kTarget, "secrets.stored", {{"provider", debug_name(provider)}});
  return {};
}

Result<void> delete_api_key(std::string_view service, ProviderId provider, const DialogWait& wait) {
  auto removed = credential_store()->remove(service, account_name(provider), wait);
  if (!removed) {
    if (is_not_answering(removed.error())) log_not_answering("Remove", provider);
    return removed;
  }
  log::info(kTarget, "secrets.cleared", {{"provider", debug_name(provider)}});
  return {};
}

Result<void> unlock_keyring(std::string_view service, const DialogWait& wait) {
  auto unlocked = credential_store()->unlock(service, wait);
  if (!unlocked) {
    // Logged here directly because an unlock concerns no single provider, which the shared helper
    // asks for.
    if (is_not_answering(unlocked.error()))
      log::warn(kTarget, "secrets.keyring.not_answering", {{"operation", "Unlock"}});
    return fail(std::move(unlocked).error());
  }
  // An answer of false is still a success; it just leaves no event.
  if (*unlocked) log::info(kTarget, "secrets.keyring.unlocked");
  return {};
}

std::vector<ProviderKeyStatus> key_statuses(std::string_view service, std::stop_token stop) {
  // One store serves the whole list, even if another is set meanwhile.
  const auto store = credential_store();
  std::vector<ProviderKeyStatus> statuses;
  statuses.reserve(kProviders.size());
  // Once the keyring left one read unanswered, the others would wait for the same daemon.
  bool answering = true;
  for (const auto provider : kProviders) {
    // A provider whose read is skipped keeps this error, and so is classed like one whose read
    // went unanswered.
    Result<std::optional<std::string>> read = fail(TavikError::secret(std::string(kKeyringNotAnswering)));
    if (answering) {
      read = store->read(service, account_name(provider), stop);
      // Not a read cut short by `stop`: that is the program leaving, not the keyring failing to answer.
      if (!read && is_not_answering(read.error())) log_not_answering("StatusRead", provider);
    }
    // If the first of four reads times out, the other three are skipped, so the list costs one
    // deadline instead of four. A cancelled read ends the asking too, but without the log event.
    const bool unanswered = !read && (is_not_answering(read.error()) || read.error().kind() == ErrorKind::Cancelled);
    answering = answering && !unanswered;
    KeyStatus status = KeyStatus::Missing;
    // The order matters: a stored key hides the environment's, and an environment key hides a
    // locked or silent keyring. A failure of another sort, with no environment key, stays Missing.
    if (read && *read && !text::is_blank(**read))
      status = KeyStatus::Keystore;
    else if (env_key(provider))
      status = KeyStatus::Environment;
    else if (!read && is_locked(read.error()))
      status = KeyStatus::Locked;
    else if (unanswered)
      status = KeyStatus::Unavailable;
    statuses.push_back({provider, status});
  }
  return statuses;
}

std::string_view wire_name(KeyStatus status) {
  switch (status) {
    case KeyStatus::Keystore: return "keystore";
    case KeyStatus::Environment: return "environment";
    case KeyStatus::Missing: return "missing";
    case KeyStatus::Locked: return "locked";
    case KeyStatus::Unavailable: return "unavailable";
  }
  return "missing";
}

std::string dialog_payload(std::optional<KeyringDialog> dialog) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // The member is present even without a dialog, as null.
  payload["dialog"] = nullptr;
  if (dialog == KeyringDialog::Unlock) payload["dialog"] = "unlock";
  if (dialog == KeyringDialog::Create) payload["dialog"] = "create";
  return dump_compact(payload);
}

// Keeps the order of the input, and an empty span gives an empty array.
nlohmann::ordered_json to_json(std::span<const ProviderKeyStatus> statuses) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : statuses) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    serialize_field(object, "provider", entry.provider);
    object["status"] = wire_name(entry.status);
    list.push_back(std::move(object));
  }
  return list;
}

}  // namespace tavik::secrets
