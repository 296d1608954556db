/*
 * Decodes, checks, encodes, trims, lower-cases and shortens UTF-8 text. Scanning rests on
 * decode_utf8: callers step forward by the length it returns, which is at least 1 even for a
 * malformed byte, so their loops end. Only is_valid_utf8 rejects malformed input; counting and
 * cutting take each bad byte as one character, and trimming stops at it.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace tavik::text {

// `at` must lie inside the text, since the lead byte is read unchecked. Any failure yields U+FFFD
// with length 1, so decoding can resume at the very next byte.
Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. A stray
  // continuation byte also falls through to the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // Comparing the bytes left, rather than adding to `at`, keeps the continuation loop from reading
  // past the end when a sequence is cut short.
  if (text.size() - at < length) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates such as ED
  // A0 80 (0xD800) have the right shape but are not characters.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1, false};
  return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Decoded decoded = decode_utf8(text, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so U+FFFD is written in
  // their place.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool is_white_space(char32_t code_point) {
  if (code_point < 0x80) return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

namespace {

// What stands for the rest of a text that was cut short.
constexpr std::string_view kEllipsis = "\u2026";

// Length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // A character is at most four bytes: find its lead byte, then decode forwards.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const auto byte = static_cast<unsigned char>(text[end - length]);
    if ((byte & 0xC0) == 0x80) continue;
    const Decoded decoded = decode_utf8(text, end - length);
    // The character must end exactly at `end`. For a space followed by a stray 0x80, the lead is
    // found at length 2 but decodes to length 1, so nothing is trimmed.
    if (!decoded.valid || decoded.length != length) return 0;
    return is_white_space(decoded.code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode_utf8(text, begin);
    if (!decoded.valid || !is_white_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` keeps the length below from wrapping; an all-blank text has already moved
  // `begin` to its end and gives an empty view.
  while (end > begin) {
    const std::size_t length = white_space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Only `text` is folded, so `lower` must already be in lower case: a capital letter in it matches
// nothing.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char c, char l) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
         });
}

std::string to_lower(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.reserve(text.size());
    for (const char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // ICU measures text in 32-bit lengths; nothing this large is ever a name or a code.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  // The empty locale is ICU's root: the default mapping, with no language's special rules.
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // On failure the input comes back unchanged, and whatever the sink had already put in `out` is
  // dropped.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    at += decode_utf8(text, at).length;
    ++count;
  }
  return count;
}

std::string short_prefix(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < characters && at < text.size(); ++taken) at += decode_utf8(text, at).length;
  // Reaching the end means nothing was cut, so no ellipsis is added. Otherwise it comes on top of
  // the count: "abcd" with 2 gives "ab…".
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)).append(kEllipsis);
}

std::string short_prefix_within_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // The ellipsis takes three bytes of the limit, so 10 leaves room for 7. The min keeps the
  // unsigned subtraction from wrapping when the limit is smaller than that.
  const std::size_t room = bytes - std::min(bytes, kEllipsis.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = at + decode_utf8(text, at).length;
    // A character that would cross the limit is left out whole, so a multi-byte sequence is not
    // split.
    if (next > room) break;
    at = next;
  }
  return std::string(text.substr(0, at)).append(kEllipsis);
}

}  // namespace tavik::text
