#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::http {

// The length of the longest prefix of `bytes` that is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). Equal to bytes.size() when all of it is.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// The charset parameter of a Content-Type value ("text/html; charset=ISO-8859-1" gives "ISO-8859-1"), or
// empty when there is none.
std::string_view charset_of(std::string_view content_type);

// Bytes of a body as UTF-8 text, read in `charset` (UTF-8 when empty or unknown). What does not decode becomes
// U+FFFD; decoding never fails.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace tavik::http
