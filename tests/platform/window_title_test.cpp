/*
 * Checks how the raw bytes of a window title become UTF-8 text. One table covers the three
 * encodings and what happens to bytes that cannot be read; the other covers the length limit,
 * which must hold whichever encoding the bytes came in.
 */
#include "platform/window_title.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::platform {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(DecodeWindowTitle, ReadsEveryEncodingIntoUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    TitleEncoding encoding;
    std::string expected;
  };
  // C3 fails because "(" cannot continue it, and ED A0 80 would be a surrogate, so its three bytes
  // give three marks. The explicit length of 7 keeps the NUL inside the string. ESC $ ) A selects
  // a set with two bytes a character, so four bytes give two marks. The extended segment's length
  // bytes 80 8C mean 0 * 128 + 12, which covers the set's name, the 02 and the A4; "b" is text
  // again. Some literals are split so that a hex escape does not take in the next character.
  const Case cases[] = {
      {"UTF-8 as it is", "Quarterly report — Résumé 日本 🎉", TitleEncoding::Utf8, "Quarterly report — Résumé 日本 🎉"},
      {"each byte that does not decode is one U+FFFD", "ab\xFF\xC3(\xED\xA0\x80", TitleEncoding::Utf8,
       "ab\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFD"},
      {"white space is kept", " \tNotes\u3000\n", TitleEncoding::Utf8, " \tNotes\u3000\n"},
      {"a list ends the title at its first NUL", std::string("one\0two", 7), TitleEncoding::Utf8, "one"},
      {"Latin-1", "Caf\xE9 cr\xE8me\xA0\xFF", TitleEncoding::Latin1, "Café crème\u00A0ÿ"},
      {"compound text is Latin-1 until told otherwise", "Caf\xE9 cr\xE8me", TitleEncoding::CompoundText, "Café crème"},
      {"compound text with a UTF-8 segment", "Doc \x1b%G\xD0\x96\xE2\x80\x94\x1b%@ end", TitleEncoding::CompoundText,
       "Doc Ж— end"},
      {"an unterminated UTF-8 segment runs to the end", "\x1b%G\xD0\x96", TitleEncoding::CompoundText, "Ж"},
      {"a set that is not read gives one U+FFFD per character", "\x1b$)A\xC4\xE3\xBA\xC3 ok",
       TitleEncoding::CompoundText, "\uFFFD\uFFFD ok"},
      {"switching the right half away from Latin-1 and back", "\x1b-B\xE9\x1b-A\xE9", TitleEncoding::CompoundText,
       "\uFFFDé"},
      {"direction marks carry no text",
       "\x9B"
       "1]abc\x9B]",
       TitleEncoding::CompoundText, "abc"},
      {"an extended segment is one U+FFFD",
       "a\x1b%/1\x80\x8Ciso8859-15\x02\xA4"
       "b",
       TitleEncoding::CompoundText, "a\uFFFDb"},
      {"a cut-off escape ends the title", "abc\x1b$", TitleEncoding::CompoundText, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_window_title(c.bytes, c.encoding), c.expected) << c.name;
  }
}

TEST(DecodeWindowTitle, KeepsAtMost511Characters) {
  struct Case {
    const char* name;
    std::string bytes;
    TitleEncoding encoding;
    std::string expected;
  };
  // The limit counts characters after decoding, not bytes: 511 of the four-byte character take
  // 2,044 bytes, and none is cut in half. An undecodable byte counts as the one character that
  // replaces it. The last case sits exactly on the limit and must lose nothing.
  const Case cases[] = {
      {"two-byte characters", repeat("é", 600), TitleEncoding::Utf8, repeat("é", 511)},
      {"four-byte characters", repeat("🎉", 512), TitleEncoding::Utf8, repeat("🎉", 511)},
      {"bytes that do not decode", repeat("\xFF", 600), TitleEncoding::Utf8, repeat("\uFFFD", 511)},
      {"Latin-1", repeat("\xE9", 600), TitleEncoding::Latin1, repeat("é", 511)},
      {"compound text", repeat("\xE9", 600), TitleEncoding::CompoundText, repeat("é", 511)},
      {"exactly 511 characters", repeat("x", 511), TitleEncoding::Utf8, repeat("x", 511)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_window_title(c.bytes, c.encoding), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavik::platform
