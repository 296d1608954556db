// Hostile and broken stored documents: every one must end in a read error with a clear, positioned message
// (or in a document), never in a crash, a hang or a blown stack.
#include "core/settings_json.hpp"

#include <random>

#include <gtest/gtest.h>

namespace tavik {
namespace {

constexpr std::size_t ten_megabytes = 10 * 1024 * 1024;

// Whatever reads must survive normalising and writing, and the written text must read back the same.
void expect_error_or_stable_document(std::string_view text) {
  // Random input has no fixed outcome, so both ways out are checked: an error must carry a
  // position, and a document must survive the round trip below.
  const auto settings = settings_from_json(text);
  if (!settings) {
    EXPECT_NE(settings.error().find(" at line "), std::string::npos) << settings.error();
    return;
  }
  Settings normalized = *settings;
  // Normalising comes first because a value may be readable yet have no JSON form: opacity 1e300
  // reads as infinity, and infinity is written as null.
  normalize(normalized);
  const std::string written = settings_to_json(normalized);
  const auto reread = settings_from_json(written);
  ASSERT_TRUE(reread.has_value()) << written;
  EXPECT_EQ(*reread, normalized);
}

TEST(SettingsBadInput, EveryCutOfTheDocumentIsAnError) {
  const std::string whole = settings_to_json(Settings{});
  // Starts at the empty text and stops one byte short of the whole: the root's closing brace is
  // the last byte, so every shorter prefix is incomplete.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const auto settings = settings_from_json(std::string_view(whole).substr(0, length));
    ASSERT_FALSE(settings.has_value()) << length;
    EXPECT_NE(settings.error().find(" at line 1 column "), std::string::npos) << settings.error();
  }
}

TEST(SettingsBadInput, RandomBytesAndMutationsNeverCrash) {
  // The seed is fixed so that a failing input comes back when the same build runs again.
  std::mt19937 random(20240607);
  // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest size_t; this is why
  // an edited text is never left empty.
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto any_byte = [&] { return static_cast<char>(below(256)); };

  for (int i = 0; i < 2000; ++i) {
    std::string text(below(200), '\0');
    for (char& c : text) c = any_byte();
    expect_error_or_stable_document(text);
  }

  // Bytes that matter to the grammar, so mutations reach past the first token more often.
  constexpr std::string_view structural = "{}[]\":,\\ 0-1e.tfn\xc3\xff";
  const std::string original = settings_to_json(Settings{});
  for (int i = 0; i < 20000; ++i) {
    std::string text = original;
    for (std::size_t edits = 1 + below(3); edits > 0; --edits) {
      const std::size_t at = below(text.size());
      const char byte = below(2) == 0 ? any_byte() : structural[below(structural.size())];
      switch (below(4)) {
        case 0: text[at] = byte; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        case 2: text.erase(at, 1 + below(8)); break;
        // substr returns a copy of 0 to 39 bytes, so the text can be inserted into itself; a
        // repeated piece may also repeat a key.
        default: text.insert(at, text.substr(below(text.size()), below(40))); break;
      }
      if (text.empty()) text.push_back('{');
    }
    expect_error_or_stable_document(text);
  }
}

TEST(SettingsBadInput, HostileValuesGiveClearErrors) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Columns count from 1 and point at the offending place: in the first text the e stands in
  // column 24 and the bad byte in 25. With 128 levels allowed, the 129th bracket fails. After
  // `{"x":`, which is five characters and one level, 127 more brackets fit, so the failure is at 5
  // + 128 = 133. The last text is built with an explicit length of 14 to keep the NUL after the
  // brace.
  const Case cases[] = {
      {"{\"listen\":{\"language\":\"e\xffn\"}}", "invalid UTF-8 at line 1 column 25"},
      {"{\"listen\":{\"language\":\"\xed\xa0\x80\"}}", "invalid UTF-8 at line 1 column 24"},
      {R"({"listen":{"language":"\ud83d"}})", "lone surrogate in \\u escape at line 1 column 24"},
      {R"({"listen":{"language":"\ude00\ud83d"}})", "lone surrogate in \\u escape at line 1 column 24"},
      {R"({"appearance":{"opacity":1e400}})", "number out of range at line 1 column 26"},
      {R"({"providers":{"mock":{"token_delay_ms":18446744073709551616}}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 40"},
      {R"({"version":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected u32 at line 1 column 12"},
      {"{\"listen\":{\"context_prompt\":\"a\tb\"}}", "control character in string at line 1 column 31"},
      {std::string(100'000, '['), "nesting deeper than 128 levels at line 1 column 129"},
      {"{\"x\":" + std::string(100'000, '['), "nesting deeper than 128 levels at line 1 column 133"},
      {std::string("{\"version\":2}\0", 14), "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    const auto settings = settings_from_json(c.text);
    ASSERT_FALSE(settings.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(settings.error(), c.message) << c.text.substr(0, 80);
  }
}

TEST(SettingsBadInput, TenMegabyteDocuments) {
  const std::string long_prompt(ten_megabytes, 'w');
  const auto huge_text = settings_from_json(R"({"listen":{"context_prompt":")" + long_prompt + "\"}}");
  ASSERT_TRUE(huge_text.has_value());
  EXPECT_EQ(huge_text->listen.context_prompt.size(), ten_megabytes);

  // About 170,000 distinct keys under a field the settings do not know. Duplicates are looked for
  // there too, so a check that slowed with each key would show up here.
  std::string many_keys = R"({"unused":{)";
  const std::string filler(48, 'x');
  for (std::size_t i = 0; many_keys.size() < ten_megabytes; ++i)
    many_keys += "\"k" + std::to_string(i) + "\":\"" + filler + "\",";
  // Copied while the text still ends in a comma, so that a second k7 can follow; the next line
  // overwrites that comma with the closing brace.
  const std::string with_duplicate = many_keys + "\"k7\":0}}";
  many_keys.back() = '}';
  many_keys += "}";
  EXPECT_EQ(settings_from_json(many_keys).value(), Settings{});
  const auto duplicate = settings_from_json(with_duplicate);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().starts_with("duplicate field `k7` at line 1 column ")) << duplicate.error();

  const std::string cases[] = {
      R"({"unused":)" + std::string(ten_megabytes, '['),
      R"({"appearance":{"opacity":)" + std::string(ten_megabytes, '9') + "}}",
      R"({"listen":{"context_prompt":")" + long_prompt,
      std::string(ten_megabytes, ' '),
      std::string(ten_megabytes, '\xff'),
  };
  // Matched to the cases by index. The unfinished prompt has 29 characters before its 10485760
  // letters, so the input ends at column 10485789 + 1.
  const std::string_view messages[] = {
      "nesting deeper than 128 levels at line 1 column 138",
      "number out of range at line 1 column 26",
      "unexpected end of input at line 1 column 10485790",
      "unexpected end of input at line 1 column 10485761",
      "expected value at line 1 column 1",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(settings_from_json(cases[i]).error(), messages[i]);
}

}  // namespace
}  // namespace tavik
