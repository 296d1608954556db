/*
 * Checks tidy_text from two sides: a table of small inputs pins how lines are trimmed, dropped and
 * rejoined, and a generated text at the character limit, then one past it, pins how the start is
 * cut off.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "vision/tidy.hpp"

namespace tavik::vision::screen {
namespace {

TEST(TidyText, DropsShortAndBlankLinesTrimsLineEndsAndKeepsIndentation) {
  struct Case {
    const char* name;
    std::string raw;
    std::string tidied;
  };
  // Length is judged without the outer white space, so "  x  " counts as one character, yet a kept
  // line retains its indentation.
  const Case cases[] = {
      {"empty", "", ""},
      {"a word, a blank line and a single letter", "Hello\n   \na", "Hello"},
      {"leading spaces stay, trailing go", "    indented   \nnext\t", "    indented\nnext"},
      {"carriage returns belong to the break", "ab\r\ncd\r\n", "ab\ncd"},
      {"a lone carriage return inside a line stays", "a\rb\n", "a\rb"},
      {"one character with spaces around is dropped", "  x  \nkept", "kept"},
      {"two characters are enough", "ok", "ok"},
      {"a final line without a break is a line", "first\nlast", "first\nlast"},
      {"only breaks", "\n\n\r\n", ""},
      {"Unicode white space counts as white space", "\u00a0\u00a0z\u3000\nword\u2003", "word"},
      {"two characters beyond ASCII", "\u00e9\u00e8", "\u00e9\u00e8"},
  };
  for (const Case& c : cases) EXPECT_EQ(tidy_text(c.raw), c.tidied) << c.name;
}

TEST(TidyText, KeepsTheLastCharactersOfALongTextBehindAnEllipsis) {
  // Multi-byte characters show that the limit counts characters, not bytes.
  std::string exact;
  // Each pass adds two characters in three UTF-8 bytes; an odd limit would leave `exact` one short
  // and stop the test at the assertion.
  for (std::size_t i = 0; i < kMaxScreenTextChars / 2; ++i) exact += "\u00e9z";
  ASSERT_EQ(text::count_characters(exact), kMaxScreenTextChars);
  EXPECT_EQ(tidy_text(exact), exact);

  // substr counts bytes, so 2 removes exactly the two-byte first character and splits none.
  const std::string longer = "AB" + exact.substr(2);  // 6001 characters: "A", "B", then 5999 of `exact`
  ASSERT_EQ(text::count_characters(longer), kMaxScreenTextChars + 1);
  const std::string tidied = tidy_text(longer);
  EXPECT_EQ(tidied, "\u2026\nB" + exact.substr(2));
  // The marker comes on top of the limit: 6000 kept characters plus ellipsis and line break make
  // 6002.
  EXPECT_EQ(text::count_characters(tidied), kMaxScreenTextChars + 2);
}

}  // namespace
}  // namespace tavik::vision::screen
