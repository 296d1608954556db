#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text helpers shared by the settings, the secret masking and the readers of provider streams.
// Every function accepts any bytes: a sequence that is not valid UTF-8 is never white space and is kept
// as it is.
namespace tavik::text {

// One decoded character and the number of bytes it took; `valid` is false for a malformed sequence
// (overlong forms, surrogates and values past U+10FFFF included), which then counts one byte.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};
Decoded decode_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property, not only the ASCII blanks.
bool is_white_space(char32_t code_point);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view text);

// Lower case by the Unicode default case mapping, independent of the user's locale (so an "I" stays an
// "i" on a Turkish desktop); one character may become several.
std::string to_lower(std::string_view text);

// Whether `text` is `lower` (lower case ASCII) but for the case of its ASCII letters, as protocols and CSS
// compare their keywords: "HTTPS" is "https", and no other character folds.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

// The number of characters (code points; each malformed byte counts as one).
std::size_t count_characters(std::string_view text);

// How much of a text that came from outside is quoted back in a message.
inline constexpr std::size_t kQuotedCharacters = 40;

// The text when it has at most `characters` characters, else its first `characters` characters followed by
// "…": a message quotes enough of a bad input to recognise it, never all of it.
std::string short_prefix(std::string_view text, std::size_t characters = kQuotedCharacters);

// The same rule measured in bytes: the text when it is at most `bytes` long, else its longest run of whole
// characters that leaves room for "…", followed by "…"; never longer than `bytes` (from 3 up).
std::string short_prefix_within_bytes(std::string_view text, std::size_t bytes);

}  // namespace tavik::text
