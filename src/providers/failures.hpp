#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "http/client.hpp"

namespace tavik::providers {

// How much of a rejected reply's body is read: far more than any real error message, and a body that never
// ends costs no more. The rest is left unread.
inline constexpr std::size_t kErrorBodyLimit = std::size_t{64} << 10;

// A request that got no reply, as the user sees it: kind network with "the request timed out", "could not
// connect to the provider" or "the request failed". A request the caller stopped is kind cancelled.
TavikError transport_error(http::Error error);

// The message for a reply with a status outside 200 to 299: the provider's own words from its error
// envelope, else a short plain body, else a sentence for the status. Never fails.
std::string describe_http_failure(std::string_view body, std::uint16_t status);

// The message of a provider's error envelope ({"error": {...}}): its non-blank "message", else its "type",
// else its "code"; none when the text is not such an envelope or says none of the three.
std::optional<std::string> error_envelope_message(std::string_view text);

// Reads the body of a reply with a status outside 200 to 299 (up to kErrorBodyLimit; a body that cannot be read
// counts as empty) and answers kind provider_failed with `label`, the status and describe_http_failure's message.
TavikError rejected_reply_error(std::string label, http::Response response, std::stop_token stop);

// rejected_reply_error under the provider's label; logs "provider.request.rejected" (neither body nor message).
TavikError rejected_response_error(ProviderId provider, http::Response response, std::stop_token stop);

}  // namespace tavik::providers
