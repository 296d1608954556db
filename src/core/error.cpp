/*
 * Turns the error value into what people and programs read: a sentence, a hint, a retry flag, JSON
 * and a structural debug text. All of it follows from the variant held in the error. Its index is
 * the kind, the kind picks a row in the name table, and visitors choose the wording by the
 * alternative's type. The enum, the variant and the table must therefore keep the same order.
 */
#include "core/error.hpp"
#include "core/overloaded.hpp"

#include <array>

#include <fmt/format.h>

namespace tavik {
namespace {

struct KindNames {
  std::string_view wire;
  std::string_view debug;
};

// Indexed by the numeric value of ErrorKind: NotFound is 8 and finds the ninth row. A new kind
// needs its row at the matching position. Swapped rows would still compile and give errors the
// wrong names.
constexpr std::array<KindNames, 12> kind_names{{
    {"config", "Config"},
    {"database", "Database"},
    {"secret", "Secret"},
    {"provider_unconfigured", "ProviderUnconfigured"},
    {"provider_failed", "ProviderFailed"},
    {"network", "Network"},
    {"cancelled", "Cancelled"},
    {"privacy_blocked", "PrivacyBlocked"},
    {"not_found", "NotFound"},
    {"invalid_input", "InvalidInput"},
    {"platform", "Platform"},
    {"internal", "Internal"},
}};

// Quotes a text the way the debug form shows strings: control characters escaped, the rest as is.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative, pass the
    // test for control characters and break UTF-8 text into escapes.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\u{{{:x}}}", byte);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// "Cancelled", or with the reason a cancel that was not the user's carries: Cancelled("…").
std::string cancelled_debug(std::string_view name, const errors::Cancelled& cancelled) {
  if (cancelled.reason.empty()) return std::string(name);
  return fmt::format("{}({})", name, debug_quoted(cancelled.reason));
}

}  // namespace

// The checked lookup throws for a value outside the enum instead of reading past the table.
std::string_view wire_name(ErrorKind kind) { return kind_names.at(static_cast<std::size_t>(kind)).wire; }
std::string_view debug_name(ErrorKind kind) { return kind_names.at(static_cast<std::size_t>(kind)).debug; }

TavikError TavikError::serialization_failed(std::string_view description) {
  return internal(fmt::format("serialization failed: {}", description));
}

// Config, PrivacyBlocked and InvalidInput texts are shown without a prefix, so whoever creates
// them must supply a sentence fit for the user. The other kinds add their own lead-in, except a
// cancel with a reason, which shows the reason alone.
std::string TavikError::message() const {
  return std::visit(
      Overloaded{
          [](const errors::Config& e) { return e.text; },
          [](const errors::Database& e) { return fmt::format("Local database error: {}", e.text); },
          [](const errors::Secret& e) { return fmt::format("Could not reach the OS credential store: {}", e.text); },
          [](const errors::ProviderUnconfigured& e) {
            return fmt::format("{} is not ready: {}", e.provider, e.reason);
          },
          [](const errors::ProviderFailed& e) {
            return fmt::format("{} returned an error: {}", e.provider, e.message);
          },
          [](const errors::Network& e) { return fmt::format("Network problem: {}", e.text); },
          [](const errors::Cancelled& e) { return e.reason.empty() ? std::string("Request cancelled") : e.reason; },
          [](const errors::PrivacyBlocked& e) { return e.text; },
          [](const errors::NotFound& e) { return fmt::format("Not found: {}", e.text); },
          [](const errors::InvalidInput& e) { return e.text; },
          [](const errors::Platform& e) { return fmt::format("Desktop integration failed: {}", e.text); },
          [](const errors::Internal& e) { return fmt::format("Internal error: {}", e.text); },
      },
      value_);
}

// Network errors can always be retried. A provider failure can only with one of the listed
// statuses: 503 is retryable, 401 is not, and neither is a failure without a status.
bool TavikError::is_retryable() const {
  if (kind() == ErrorKind::Network) return true;
  const auto* failed = std::get_if<errors::ProviderFailed>(&value_);
  if (failed == nullptr || !failed->status) return false;
  switch (*failed->status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
  }
}

// The view may point into this error's own hint string, so it must not be used after the error is
// destroyed or changed. The other hints are literals and last for the whole run.
std::optional<std::string_view> TavikError::hint() const {
  switch (kind()) {
    case ErrorKind::Secret: return "Tavik could not use the OS credential store on this machine.";
    case ErrorKind::ProviderUnconfigured: {
      const auto& unconfigured = std::get<errors::ProviderUnconfigured>(value_);
      if (!unconfigured.hint.empty()) return unconfigured.hint;
      return "Open Settings → AI Models to finish setting up your provider.";
    }
    case ErrorKind::Network: return "Check your connection. Tavik keeps working offline for everything local.";
    case ErrorKind::PrivacyBlocked: return "Adjust this in Settings → Privacy.";
    case ErrorKind::ProviderFailed: {
      const auto& status = std::get<errors::ProviderFailed>(value_).status;
      // An empty status equals no number, so a failure that carries none falls through to no hint.
      if (status == 401 || status == 403) return "Your API key was rejected. Re-enter it in Settings → AI Models.";
      if (status == 429) return "Rate limited by the provider. Wait a moment and try again.";
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

nlohmann::ordered_json TavikError::to_json() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["kind"] = wire_name(kind());
  json["message"] = message();
  json["retryable"] = is_retryable();
  // The member is written as null when there is no hint, so readers find the same four members in
  // each error.
  if (const auto text = hint())
    json["hint"] = *text;
  else
    json["hint"] = nullptr;
  return json;
}

// Alternatives without a `text` member have their own overloads, which win over the generic one at
// the end. A new alternative needs either a `text` member or an overload here, or this does not
// compile. The hint of an unconfigured provider is left out of this form.
std::string TavikError::debug() const {
  const std::string_view name = debug_name(kind());
  return std::visit(Overloaded{
                        [&](const errors::ProviderUnconfigured& e) {
                          return fmt::format("{} {{ provider: {}, reason: {} }}", name, debug_quoted(e.provider),
                                             debug_quoted(e.reason));
                        },
                        [&](const errors::ProviderFailed& e) {
                          const std::string status =
                              e.status ? fmt::format("Some({})", *e.status) : std::string("None");
                          return fmt::format("{} {{ provider: {}, status: {}, message: {} }}", name,
                                             debug_quoted(e.provider), status, debug_quoted(e.message));
                        },
                        [&](const errors::Cancelled& e) { return cancelled_debug(name, e); },
                        [&](const auto& e) { return fmt::format("{}({})", name, debug_quoted(e.text)); },
                    },
                    value_);
}

}  // namespace tavik
