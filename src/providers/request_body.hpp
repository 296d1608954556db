#pragma once

#include <string>
#include <string_view>

#include "providers/provider.hpp"

namespace tavik::providers {

// The body of a streamed chat-completions request: compact JSON, members in ascending byte order of their
// keys, the output budget under `token_limit_key`, "stream_options" only when asked for.
std::string chat_request_body(const ChatRequest& request, std::string_view token_limit_key, bool stream_options);

// Appends `text` as a JSON string: the two-character escapes, \u00xx for the other control characters,
// everything else as its UTF-8 bytes.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal form that reads back as the same double ("0.4000000059604645" for the float 0.4);
// "null" when the number is not finite.
std::string json_number(double value);

}  // namespace tavik::providers
