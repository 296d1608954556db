#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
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

// The description of a failure that found the entry in a locked keyring: the key is stored, but cannot be
// had until the user unlocks the keyring.
inline constexpr std::string_view kKeyringLocked = "the keyring is locked";
// The description of a failure that got no answer from the keyring in time (a hung daemon, or one the session
// bus cannot start): whether the key is stored is not known.
inline constexpr std::string_view kKeyringNotAnswering = "the keyring did not answer";
// What a key command says when the keyring went away (it crashed, was replaced, or was quit) while its dialog
// was open: the command ends as cancelled, with these words in place of a plain cancel's.
inline constexpr std::string_view kKeyringClosedDuringDialog =
    "The keyring closed before its dialog was answered, so nothing changed.";

// The keyring's own dialogs, which a write or an unlock may have to wait on: its password prompt, and the
// one that makes a new keyring when the desktop has none yet.
enum class KeyringDialog : std::uint8_t { Unlock, Create };

// How a call that may wait on one of the keyring's dialogs says so, and how it is called off.
struct DialogWait {
  // Told the dialog just before the call waits on it, and none once the wait is over.
  std::function<void(std::optional<KeyringDialog>)> on_dialog;
  // A stop request ends the call, closing an open dialog; the call then ends with kind cancelled.
  std::stop_token stop;
};

// The operating system's credential store: one secret per (service, account) pair. Every failure is a secret
// error carrying the store's own description, whether the store could not be opened at all or one operation
// on it failed. Reads never prompt. Writes and removals on a locked keyring ask the keyring to unlock first
// (its own dialog); one that stays locked fails with kind cancelled and changes nothing. Every operation ends
// soon after its stop is requested, with kind cancelled; one that the store leaves unanswered for a few
// seconds (the user's time in a dialog aside) fails with the secret error kKeyringNotAnswering.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, none when no entry exists, the secret error kKeyringLocked when the entry is there
  // but locked, or the store's description of another failure.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account,
                                                  std::stop_token stop) = 0;
  virtual Result<void> store(std::string_view service, std::string_view account, std::string_view secret,
                             const DialogWait& wait) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Result<void> remove(std::string_view service, std::string_view account, const DialogWait& wait) = 0;
  // Unlocks whatever holds the service's entries; whether anything was locked (and now is not). Succeeds at
  // once, with false, when none of them is locked.
  virtual Result<bool> unlock(std::string_view service, const DialogWait& wait) = 0;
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

// What a provider is missing while its key sits in a locked keyring, and what to do about it.
inline constexpr std::string_view kLockedKeyReason =
    "its API key is in a locked keyring. Unlock the keyring in Settings → AI Models and try again.";
// The line shown under it: the setup is done, so the usual "finish setting up" would be wrong.
inline constexpr std::string_view kLockedKeyHint = "Unlocking asks for the keyring's own password, in its own window.";
// What a provider is missing while the keyring does not answer, so its key cannot be read, and what helps.
inline constexpr std::string_view kUnansweredKeyReason =
    "the keyring did not answer when its API key was read. Try again in a moment.";
inline constexpr std::string_view kUnansweredKeyHint =
    "If it keeps not answering, log out and in again to restart the keyring.";

// The key to use: the stored one, exactly as stored, when it is not blank; else the environment's. When the
// store cannot be opened or fails to read, the failure is logged as a warning and the environment answers, so
// a broken store never stops a turn. A key in a locked keyring is not a missing one: without an environment
// key the call fails with provider_unconfigured and kLockedKeyReason, and "secrets.keyring.locked" is logged
// once until a read finds the keyring open again. Nor is a key the keyring did not answer for: without an
// environment key the call fails with provider_unconfigured and kUnansweredKeyReason; either way
// "secrets.keyring.not_answering" is logged as a warning, with operation Read. A read stopped by `stop` fails with
// kind cancelled.
Result<std::optional<std::string>> read_key(std::string_view service, ProviderId provider, std::stop_token stop = {});

// Stores the key trimmed of surrounding white space; a blank key deletes the entry instead. Refused with
// invalid input: the mock provider, a key that is not valid UTF-8, and a key with a control character
// (below U+0020, or U+007F) inside it, which could never be sent in a request header; and a key longer
// than kMaxApiKeyCharacters, far beyond any provider's keys. A locked keyring is unlocked first. A keyring that
// does not answer is logged as "secrets.keyring.not_answering" with operation Save (Remove for a blank key).
Result<void> set_api_key(std::string_view service, ProviderId provider, std::string_view key,
                         const DialogWait& wait = {});
// Deletes the provider's entry; an entry that does not exist counts as deleted. A locked entry is unlocked
// first; "secrets.cleared" is logged only once the entry is gone, "secrets.keyring.not_answering" with
// operation Remove when the keyring does not answer.
Result<void> delete_api_key(std::string_view service, ProviderId provider, const DialogWait& wait = {});
// Asks the keyring to unlock the service's entries through its own password dialog; kind cancelled when the
// dialog was dismissed (or could not be shown) and the keyring stays locked. "secrets.keyring.unlocked" is
// logged only when something was locked, "secrets.keyring.not_answering" with operation Unlock when the keyring
// does not answer.
Result<void> unlock_keyring(std::string_view service, const DialogWait& wait = {});

enum class KeyStatus : std::uint8_t { Keystore, Environment, Missing, Locked, Unavailable };
struct ProviderKeyStatus {
  ProviderId provider;
  KeyStatus status;
  friend bool operator==(const ProviderKeyStatus&, const ProviderKeyStatus&) = default;
};

// Where each provider's key would come from, for groq, xai, openai_compatible and mock in that order. A key
// in a locked keyring is "locked" unless the environment supplies one. A provider whose read the keyring did
// not answer (or that `stop` cut short) is "unavailable" unless the environment supplies a key: whether a key
// is stored is not known, so it is never "missing"; once one read got no answer, the later providers are not
// asked, so the whole list waits for one deadline at most, and only the read left unanswered is logged, as
// "secrets.keyring.not_answering" with operation StatusRead; a read that `stop` cut short is not. Other store
// failures count as an empty store and are neither reported nor logged. Never cached.
std::vector<ProviderKeyStatus> key_statuses(std::string_view service, std::stop_token stop = {});

// "keystore", "environment", "missing", "locked", "unavailable".
std::string_view wire_name(KeyStatus status);

// The event that tells the windows which of the keyring's dialogs a key operation waits on:
// {"dialog":"unlock"}, {"dialog":"create"}, and {"dialog":null} once the operation that waited has returned,
// its change made or abandoned.
inline constexpr std::string_view kDialogEvent = "keyring:dialog";
std::string dialog_payload(std::optional<KeyringDialog> dialog);
// [{"provider":"groq","status":"keystore"},…]
nlohmann::ordered_json to_json(std::span<const ProviderKeyStatus> statuses);

}  // namespace tavik::secrets
