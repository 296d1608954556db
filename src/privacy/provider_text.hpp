#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Text that came from a provider (error bodies, error objects inside a stream, test verdicts) can quote the
// key the request carried, and can be of any length. It is cleaned and cut short here before anything logs,
// stores or shows it.
namespace tavik::privacy {

// The marker that stands where the key that was sent appeared.
inline constexpr std::string_view kSentKeyMarker = "[redacted:api-key]";

// How much of a provider's text is kept: more than any real message, and a line that a log and a warning on
// screen can hold.
inline constexpr std::size_t kProviderTextBytes = 1024;

// `text` with every copy of `sent_key` replaced by the marker, then passed through the secret masking (always
// on: this text goes to the log and the screen, whatever the prompt setting says), then cut to
// kProviderTextBytes with an ellipsis. The cut comes last, so that no part of a key survives it.
std::string scrub_provider_text(std::string text, std::optional<std::string_view> sent_key);

// The error with each of its texts scrubbed as above; the kind, provider and status stay.
TavikError scrub_provider_error(TavikError error, std::optional<std::string_view> sent_key);

}  // namespace tavik::privacy
