/*
 * Checks that decode_text, given the charset that charset_of finds in a content type, turns a body
 * into valid UTF-8.
 */
#include <gtest/gtest.h>

#include "http/text.hpp"

namespace tavik::http {
namespace {

TEST(HttpText, DecodesWithTheCharsetAndReplacesWhatDoesNotDecode) {
  struct Case {
    std::string bytes;
    std::string content_type;
    std::string text;
  };
  // A missing or unknown charset falls back to UTF-8. Some literals are split because "b" is a hex
  // digit and would otherwise be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"plain", "text/plain", "plain"},
      {"caf\xC3\xA9", "application/json; charset=utf-8", "caf\xC3\xA9"},
      {"caf\xE9", "text/html; charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"caf\xE9", "text/html;CHARSET=latin1", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "text/plain",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},  // one replacement for a cut sequence
      {"a\xFF"
       "b",
       "text/plain; charset=no-such-charset",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, charset_of(c.content_type)), c.text) << c.bytes;
}

}  // namespace
}  // namespace tavik::http
