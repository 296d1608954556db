#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(JoinWords, SplitsAtEveryUnicodeWhiteSpaceAndJoinsWithOneSpace) {
  struct Case {
    std::string_view text;
    std::string_view joined;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"  one   two\t\tthree\n", "one two three"},
      {"a\u0085b\u00a0c\u1680d\u2003e\u2028f\u2029g\u202fh\u205fi\u3000j", "a b c d e f g h i j"},
      {"zero\u200bwidth", "zero\u200bwidth"},  // U+200B is not White_Space
      {"caf\xc3\xa9 \xff bad", "caf\xc3\xa9 \xff bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_words(c.text), c.joined) << c.text;
}

TEST(FirstScalarValues, CountsCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view kept;
  };
  const std::vector<Case> cases = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"\xf0\x9f\x99\x82\xf0\x9f\x99\x82x", 1, "\xf0\x9f\x99\x82"},
      {"ab", 0, ""},
      {"\xff\xfe"
       "a",
       2, "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_scalar_values(c.text, c.count), c.kept) << c.text;
}

}  // namespace
}  // namespace tavik
