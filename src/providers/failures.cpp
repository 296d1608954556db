/*
 * Turns failed provider requests into the TavikError values a user reads. A request that got no
 * reply goes through transport_error, which maps the failure kind to a fixed sentence. A reply
 * with an error status goes through rejected_response_error, which reads a capped part of the body
 * and lets describe_http_failure choose the most specific wording the body or the status can give.
 * The envelope reader is shared with the stream code, which meets the same error shape inside an
 * event.
 */
#include "providers/failures.hpp"

#include "core/chat.hpp"
#include "core/json_read.hpp"
#include "core/payloads.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "providers/provider.hpp"

#include <nlohmann/json.hpp>

namespace tavik::providers {
namespace {

// A text member of the envelope's body: null or missing is absent, a non-text makes the envelope unreadable.
json::Read<std::optional<std::string>> optional_text(const json::Value& body, std::string_view key) {
  return json::read_optional(body.find(key), json::read_string);
}

// An empty result means the status has no sentence of its own; describe_http_failure tests for
// that before falling back further.
std::string_view status_text(std::uint16_t status) {
  switch (status) {
    case 400: return "the request was rejected as malformed";
    case 401: return "the API key was rejected";
    case 403: return "access to this model was denied";
    case 404: return "that model or endpoint does not exist";
    case 413: return "the request was too large";
    case 429: return "rate limit reached";
    default: return {};
  }
}

}  // namespace

TavikError transport_error(http::Error error) {
  switch (error.kind) {
    case http::FailureKind::TimedOut: return TavikError::network("the request timed out");
    case http::FailureKind::Connect: return TavikError::network("could not connect to the provider");
    case http::FailureKind::Cancelled: return TavikError::cancelled();
    // These kinds share the general sentence below; the error's own description is not passed on
    // to the user.
    case http::FailureKind::InvalidRequest:
    case http::FailureKind::Transfer: break;
  }
  return TavikError::network("the request failed");
}

std::optional<std::string> error_envelope_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* body = parsed->find("error");
  if (body == nullptr || !body->is_object()) return std::nullopt;
  auto message = optional_text(*body, "message");
  auto type = optional_text(*body, "type");
  // A "message" or "type" of the wrong JSON type, such as a number, rules out the whole envelope
  // even when the other member reads well.
  if (!message || !type) return std::nullopt;
  if (*message && !text::is_blank(**message)) return std::move(**message);
  if (*type) return std::move(**type);
  const json::Value* code = body->find("code");
  if (code == nullptr || code->is_null()) return std::nullopt;
  // "code" may be a number or a string, so it is written out as JSON and the outer quotes are cut
  // off: "bad_key" loses its quotes, 1234 stays 1234. The replace handler keeps dump from throwing
  // on invalid UTF-8.
  std::string written = json::to_nlohmann(*code).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const auto first = written.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  return written.substr(first, written.find_last_not_of('"') - first + 1);
}

std::string describe_http_failure(std::string_view body, std::uint16_t status) {
  const std::string_view trimmed = text::trim_white_space(body);
  if (auto message = error_envelope_message(trimmed)) return std::move(*message);
  // A body that starts with '<' is taken for markup, and one over 300 bytes is too long to show;
  // both fall through to the status.
  if (!trimmed.empty() && trimmed.size() <= 300 && trimmed.front() != '<') return std::string(trimmed);
  if (const auto text = status_text(status); !text.empty()) return std::string(text);
  // For example, 503 gets this sentence, while 418 ends as "HTTP 418".
  if (status >= 500 && status <= 599) return "the provider is having trouble";
  return "HTTP " + std::to_string(status);
}

TavikError rejected_reply_error(std::string label, http::Response response, std::stop_token stop) {
  // Taken before the body is read, since the message needs both.
  const std::uint16_t status = response.status();
  // A body that cannot be read counts as empty; the message then comes from the status.
  const std::string body = response.read_text(std::move(stop), kErrorBodyLimit).value_or(std::string());
  return TavikError::provider_failed(std::move(label), status, describe_http_failure(body, status));
}

TavikError rejected_response_error(ProviderId provider, http::Response response, std::stop_token stop) {
  // Read before the response is moved into the call below; the log line still needs it.
  const std::uint16_t status = response.status();
  TavikError error = rejected_reply_error(std::string(provider_label(provider)), std::move(response), std::move(stop));
  log::warn("tavik_lib::providers::openai", "provider.request.rejected",
            {{"provider", debug_name(provider)}, {"status", status}});
  return error;
}

}  // namespace tavik::providers
