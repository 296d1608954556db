#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavik {

// The twelve kinds of failure, in the order the pages and the logs know them.
enum class ErrorKind : std::uint8_t {
  Config,
  Database,
  Secret,
  ProviderUnconfigured,
  ProviderFailed,
  Network,
  Cancelled,
  PrivacyBlocked,
  NotFound,
  InvalidInput,
  Platform,
  Internal,
};

// "provider_unconfigured": the name in the JSON form.
std::string_view wire_name(ErrorKind kind);
// "ProviderUnconfigured": the name a log field shows.
std::string_view debug_name(ErrorKind kind);

namespace errors {

// A failure described by one text.
template <ErrorKind K>
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

using Config = Text<ErrorKind::Config>;
using Database = Text<ErrorKind::Database>;
using Secret = Text<ErrorKind::Secret>;
using Network = Text<ErrorKind::Network>;
using PrivacyBlocked = Text<ErrorKind::PrivacyBlocked>;
using NotFound = Text<ErrorKind::NotFound>;
using InvalidInput = Text<ErrorKind::InvalidInput>;
using Platform = Text<ErrorKind::Platform>;
using Internal = Text<ErrorKind::Internal>;

struct ProviderUnconfigured {
  std::string provider;  // the provider's display label
  std::string reason;
  std::string hint;  // what to do, where the reason needs more than finishing the provider's setup; else empty
  friend bool operator==(const ProviderUnconfigured&, const ProviderUnconfigured&) = default;
};

struct ProviderFailed {
  std::string provider;  // the provider's display label
  std::optional<std::uint16_t> status;
  std::string message;
  friend bool operator==(const ProviderFailed&, const ProviderFailed&) = default;
};

struct Cancelled {
  // Why, in the user's words, when it was not the user's own doing; empty for a plain cancel.
  std::string reason;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

// Alternatives in ErrorKind order, so the variant index is the kind.
using Variant = std::variant<Config, Database, Secret, ProviderUnconfigured, ProviderFailed, Network, Cancelled,
                             PrivacyBlocked, NotFound, InvalidInput, Platform, Internal>;

}  // namespace errors

// The one error value of the back end: every command answers it on failure and every log `error` field
// carries its display text.
class TavikError {
 public:
  explicit TavikError(errors::Variant value) : value_(std::move(value)) {}

  static TavikError config(std::string text) { return TavikError(errors::Config{std::move(text)}); }
  static TavikError database(std::string text) { return TavikError(errors::Database{std::move(text)}); }
  static TavikError secret(std::string text) { return TavikError(errors::Secret{std::move(text)}); }
  static TavikError provider_unconfigured(std::string provider, std::string reason, std::string hint = {}) {
    return TavikError(errors::ProviderUnconfigured{std::move(provider), std::move(reason), std::move(hint)});
  }
  static TavikError provider_failed(std::string provider, std::optional<std::uint16_t> status, std::string message) {
    return TavikError(errors::ProviderFailed{std::move(provider), status, std::move(message)});
  }
  static TavikError network(std::string text) { return TavikError(errors::Network{std::move(text)}); }
  static TavikError cancelled() { return TavikError(errors::Cancelled{}); }
  // A cancel that something other than the user brought about, whose message says what happened.
  static TavikError cancelled(std::string reason) { return TavikError(errors::Cancelled{std::move(reason)}); }
  static TavikError privacy_blocked(std::string text) { return TavikError(errors::PrivacyBlocked{std::move(text)}); }
  static TavikError not_found(std::string text) { return TavikError(errors::NotFound{std::move(text)}); }
  static TavikError invalid_input(std::string text) { return TavikError(errors::InvalidInput{std::move(text)}); }
  static TavikError platform(std::string text) { return TavikError(errors::Platform{std::move(text)}); }
  static TavikError internal(std::string text) { return TavikError(errors::Internal{std::move(text)}); }
  // What a JSON encoder's failure becomes.
  static TavikError serialization_failed(std::string_view description);

  ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
  const errors::Variant& value() const { return value_; }

  // The sentence shown to the user ("Network problem: timed out").
  std::string message() const;
  // Whether trying the same thing again can help.
  bool is_retryable() const;
  // Where the user can fix the cause, when there is such a place.
  std::optional<std::string_view> hint() const;
  // {"kind":…,"message":…,"retryable":…,"hint":…}, members in that order.
  nlohmann::ordered_json to_json() const;
  // The structural form, for start-up failures: Database("disk I/O error"),
  // ProviderFailed { provider: "Groq", status: Some(429), message: "slow down" }.
  std::string debug() const;

  friend bool operator==(const TavikError&, const TavikError&) = default;

 private:
  errors::Variant value_;
};

}  // namespace tavik
