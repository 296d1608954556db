#include "core/text.hpp"

#include <tuple>

#include <gtest/gtest.h>

namespace tavik::text {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n en \n", "en"},
      {"\u00a0EN-GB\u00a0", "EN-GB"},                  // no-break space
      {"\u3000\u2003 a b \u2028\u2029\u0085", "a b"},  // ideographic, em space, line/paragraph separators, NEL
      {"\u1680x\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {"\u180ex", "\u180ex"},              // nor is the Mongolian vowel separator any more
      {"\xff  ", "\xff"},                  // a malformed byte is kept and stops the trim
      {"  \xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(IsBlank, TrueOnlyForEmptyOrWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u3000\u00a0"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\u200b"));
}

TEST(ToLower, UsesTheUnicodeDefaultMappingWhateverTheLocale) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"EN-GB", "en-gb"},
      {"\u00c9COLE", "\u00e9cole"},      // É
      {"\u0391\u03a3", "\u03b1\u03c2"},  // a final capital sigma becomes the final form
      {"\u03a3\u0391", "\u03c3\u03b1"},  // elsewhere the ordinary sigma
      {"I", "i"},                        // never the dotless i of a Turkish locale
      {"\u0130", "i\u0307"},             // capital I with dot: one character becomes two
      {"\u1e9e", "\u00df"},              // capital sharp s
      {"\U0001041b", "\U00010443"},      // Deseret, outside the basic plane
      {"already lower \u00e9", "already lower \u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(EqualsIgnoringAsciiCase, FoldsOnlyAsciiLetters) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"HTTPS", "https", true}, {"Sans-Serif", "sans-serif", true},  {"https", "https", true},
      {"http", "https", false}, {"\u00c9cole", "\u00e9cole", false},  // only ASCII letters fold
      {"\u212a", "k", false},                                         // the Kelvin sign is not a K here
      {"", "", true},
  };
  for (const auto& [text, lower, equal] : cases) EXPECT_EQ(equals_ignoring_ascii_case(text, lower), equal) << text;
}

TEST(Utf8, ValidityFollowsTheStrictEncoding) {
  struct Case {
    std::string_view input;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\u00e9\u20ac\U0001f600", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong slash
      {"\xed\xa0\x80", false},      // encoded surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // lone continuation byte
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
}

TEST(Utf8, AppendReplacesWhatCannotBeEncoded) {
  std::string out;
  append_utf8(out, 'A');
  append_utf8(out, 0xE9);
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "A\u00e9\U0001f600\ufffd\ufffd");
}

TEST(CountCharacters, CountsCodePointsAndEachBadByte) {
  EXPECT_EQ(count_characters("h\u00e9llo"), 5u);
  EXPECT_EQ(count_characters("\U0001f600!"), 2u);
  EXPECT_EQ(count_characters("\xff\xfe"), 2u);
}

TEST(ShortPrefixWithinBytes, KeepsWholeCharactersAndTheEllipsisWithinTheBound) {
  const struct {
    std::string text;
    std::string cut;  // to 10 bytes
  } cases[] = {
      {"", ""},
      {"abcdefghij", "abcdefghij"},
      {"abcdefghijk", "abcdefg\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u2026"},  // 12 bytes; a character is never split
      {"abc\U0001f600\U0001f600", "abc\U0001f600\u2026"},
      {std::string(12, '\xff'), std::string(7, '\xff') + "\u2026"},
  };
  for (const auto& c : cases) {
    const std::string cut = short_prefix_within_bytes(c.text, 10);
    EXPECT_EQ(cut, c.cut) << c.text;
    EXPECT_LE(cut.size(), 10u) << c.text;
  }
}

}  // namespace
}  // namespace tavik::text
