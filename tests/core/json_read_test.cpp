/*
 * Exercises the JSON reader from text to typed values and back. Tables of literals go through
 * parsed() or parse_error(), and the resulting value or message is compared with the expected one.
 * An error holds a bare message and, where known, a byte offset; at_position() turns that offset
 * into a line and column, so it must be given the same text that was parsed. Later tests hand
 * parsed values to the read_ functions, convert to and from nlohmann's ordered_json, and check the
 * position arithmetic by itself. Messages are compared word for word, so rewording one means
 * updating its rows here.
 */
#include "core/json_read.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavik::json {
namespace {

// EXPECT_TRUE is used because gtest's ASSERT macros need a function that returns void. A literal
// that fails to parse is recorded as a failure with its position, and the caller carries on with a
// default Value, so later checks in the same test may fail too.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : at_position(value.error(), text));
  return value ? std::move(value).value() : Value();
}

// The error counterpart of parsed(). Input that parses when it should not yields "(parsed)", which
// matches no expected message, so the comparison fails with a readable reason and error() is not
// called on a success.
std::string parse_error(std::string_view text) {
  const auto value = parse(text);
  if (value) return "(parsed)";
  return at_position(value.error(), text);
}

TEST(Parse, KeepsMemberOrderAndWhereEachValueBegins) {
  const std::string_view text = R"( {"z": 1, "a": [true, null], "m": {"k": "v"}} )";
  const Value value = parsed(text);
  ASSERT_TRUE(value.is_object());
  const Object& members = value.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "z");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "m");
  // Offsets count bytes from the start of the text. The leading space is byte 0, so the outer
  // brace is at 1 and the number at 7. The array opens at 15 and `true` fills 16 to 19, so after a
  // comma and a space `null` begins at 22.
  EXPECT_EQ(value.offset(), 1u);
  EXPECT_EQ(members[0].value.offset(), 7u);
  EXPECT_EQ(members[1].value.as_array()[1].offset(), 22u);
  ASSERT_NE(value.find("m"), nullptr);
  EXPECT_EQ(value.find("m")->find("k")->as_string(), "v");
  EXPECT_EQ(value.find("absent"), nullptr);
  // A value built in code came from no text, so its offset is empty; 0 would wrongly mean the
  // first byte.
  EXPECT_FALSE(Value::boolean(true).offset().has_value());
}

// Whole numbers without a fraction or exponent stay integers as long as 64 bits can hold them, and
// one step past either end they become floats. A fraction or exponent makes a float even when the
// number is whole, as with `30.0` and `1E2`.
TEST(Parse, NumbersKeepTheirKindAndRange) {
  struct Case {
    std::string_view text;
    Value expected;
  };
  const Case cases[] = {
      {"0", Value::unsigned_integer(0)},
      {"18446744073709551615", Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value::floating(18446744073709551616.0)},  // past u64: a float, like 1e19
      {"-1", Value::integer(-1)},
      {"-9223372036854775808", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value::floating(-9223372036854775809.0)},
      {"30.0", Value::floating(30.0)},
      {"1E2", Value::floating(100.0)},
      {"1e-400", Value::floating(0.0)},  // too small to hold: zero
      {"1e300", Value::floating(1e300)},
      {"123456789012345678901234567890", Value::floating(123456789012345678901234567890.0)},
  };
  // Parsed values know their offset and the expected ones have none, so these comparisons hold
  // only while equality ignores offsets.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;

  // `-0` has to be a float, since an integer cannot keep the sign of zero. The sign is checked
  // with signbit because -0.0 == 0.0 is true, so a plain comparison would not notice its loss.
  const Value negative_zero = parsed("-0");
  ASSERT_EQ(negative_zero.kind(), Kind::Float);
  EXPECT_TRUE(std::signbit(negative_zero.as_float()));
  EXPECT_TRUE(std::signbit(parsed("-1e-400").as_float()));
}

// In the raw literals the escapes reach the parser undecoded; in the ordinary literal of the last
// check the compiler has already made them characters, so the parser sees plain UTF-8.
TEST(Parse, StringsDecodeEscapesAndKeepUtf8) {
  EXPECT_EQ(parsed(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
  // The last two escapes are a surrogate pair that must join into one character: 0x10000 + 0x3D *
  // 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(parsed(R"("\u00e9\u20AC\ud83d\ude00")").as_string(), "\u00e9\u20ac\U0001f600");
  // The expected string is built by count because converting the literal "\0" would stop at the
  // terminator and give an empty string.
  EXPECT_EQ(parsed(R"("\u0000")").as_string(), std::string(1, '\0'));
  EXPECT_EQ(parsed("\"h\u00e9llo \U0001f600\"").as_string(), "h\u00e9llo \U0001f600");
}

TEST(Parse, SyntaxErrorsNameTheProblemAndItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"   ", "unexpected end of input at line 1 column 4"},
      {"{", "unexpected end of input at line 1 column 2"},
      {"[1,", "unexpected end of input at line 1 column 4"},
      {"tru", "unexpected end of input at line 1 column 4"},
      {"nul x", "expected value at line 1 column 1"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{a:1}", "expected a string key at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"01", "trailing characters at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "unexpected end of input at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "unexpected end of input at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1e400]", "number out of range at line 1 column 2"},
      {"\"a\nb\"", "control character in string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 2"},
      {"\"\\u12g4\"", "invalid \\u escape at line 1 column 6"},
      {"\"\\ud800\"", "lone surrogate in \\u escape at line 1 column 2"},
      {"\"\\udc00\"", "lone surrogate in \\u escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone surrogate in \\u escape at line 1 column 2"},
      {"\"\\ud800x\"", "lone surrogate in \\u escape at line 1 column 2"},
      {"\"ab\xff\"", "invalid UTF-8 at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate field `a` at line 1 column 8"},
      {"{\n  \"x\": [1,\n    2,,\n  ]\n}", "expected value at line 3 column 7"},
      {"{\"\u00e9\u00e9\": tru}", "expected value at line 1 column 8"},
  };
  // PrintToString escapes control characters and invalid bytes, so a failing row can still be
  // identified in the output.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << testing::PrintToString(c.text);
}

TEST(Parse, FindsADuplicateKeyInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string unique = text;
  // The loop leaves a comma after the last member; overwriting it with the closing brace gives
  // valid JSON with 1000 distinct keys. The other copy keeps its comma so that one more member can
  // follow.
  unique.back() = '}';
  EXPECT_EQ(parsed(unique).as_object().size(), 1000u);
  text += "\"k500\":0}";
  const auto value = parse(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "duplicate field `k500`");
  // The appended member with its closing brace is nine characters long, so this is the offset of
  // the opening quote of the second `k500`, not of the first one.
  EXPECT_EQ(value.error().offset, text.size() - 9);
}

// The limit counts open arrays and objects together with the outermost one, so 128 levels parse
// and the 129th is refused at its opening bracket. The texts with 100,000 openings must fail there
// too, long before their missing closers matter. The messages spell out 128, so changing max_depth
// means changing them and the columns.
TEST(Parse, NestingIsBoundedNotTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(max_depth)).has_value());
  EXPECT_EQ(parse_error(nested(max_depth + 1)), "nesting deeper than 128 levels at line 1 column 129");
  EXPECT_EQ(parse_error(std::string(100'000, '[')), "nesting deeper than 128 levels at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  // Each repeated piece is five characters, so the 129th brace is at column 128 * 5 + 1 = 641.
  EXPECT_EQ(parse_error(objects), "nesting deeper than 128 levels at line 1 column 641");
}

// These descriptions become the middle part of the typed readers' messages. Whole floats keep a
// `.0` so that `30.0` cannot be mistaken for the integer 30, strings are escaped again, and arrays
// and objects are named without their contents.
TEST(Describe, NamesWhatWasFound) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"30.0", "floating point `30.0`"},
      {"0.25", "floating point `0.25`"},
      {"-0", "floating point `-0.0`"},
      {"1e300", "floating point `1e+300`"},
      {R"("abc")", R"(string "abc")"},
      {R"("say \"hi\"\n")", R"(string "say \"hi\"\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parsed(c.text)), c.description) << c.text;
}

// An integer outside the range is an "invalid value", while any other kind of value is an "invalid
// type". That is why 18446744073709551616 gives a type error even for u64: parsing has already
// made it a float. `30.0` is refused for the same reason, although it is whole. The usize column
// matches u64, which holds where size_t has 64 bits.
TEST(TypedReaders, UnsignedIntegersTakeOnlyWholeNumbersInRange) {
  struct Case {
    std::string_view text;
    std::string_view u32;
    std::string_view u64;
    std::string_view usize;
  };
  const Case cases[] = {
      {"7", "7", "7", "7"},
      {"4294967295", "4294967295", "4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", "4294967296", "4294967296"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32", "18446744073709551615",
       "18446744073709551615"},
      {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected usize"},
      {"30.0", "invalid type: floating point `30.0`, expected u32", "invalid type: floating point `30.0`, expected u64",
       "invalid type: floating point `30.0`, expected usize"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u32",
       "invalid type: floating point `18446744073709551616.0`, expected u64",
       "invalid type: floating point `18446744073709551616.0`, expected usize"},
      {"\"5\"", "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected u64",
       "invalid type: string \"5\", expected usize"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected u64",
       "invalid type: null, expected usize"},
  };
  // Turns a number or an error into text, so one table column can hold either outcome.
  const auto shown = [](const auto& result) { return result ? std::to_string(*result) : result.error().message; };
  for (const auto& c : cases) {
    const Value value = parsed(c.text);
    EXPECT_EQ(shown(read_u32(value)), c.u32) << c.text;
    EXPECT_EQ(shown(read_u64(value)), c.u64) << c.text;
    EXPECT_EQ(shown(read_usize(value)), c.usize) << c.text;
  }
}

TEST(TypedReaders, FloatsTakeAnyNumberRoundedToThirtyTwoBits) {
  EXPECT_EQ(read_f32(parsed("1")).value(), 1.0f);
  EXPECT_EQ(read_f32(parsed("-3")).value(), -3.0f);
  EXPECT_EQ(read_f32(parsed("0.92")).value(), 0.92f);
  // Narrowing past the float range gives infinity, not an error. This differs from `1e400`, which
  // does not fit a double and is already refused by the parser.
  EXPECT_EQ(read_f32(parsed("1e300")).value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_f32(parsed("-1e300")).value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_f32(parsed("3.4028235e38")).value(), std::numeric_limits<float>::max());
  EXPECT_EQ(read_f64(parsed("0.1")).value(), 0.1);
  EXPECT_EQ(read_f32(parsed("true")).error().message, "invalid type: boolean `true`, expected f32");
  EXPECT_EQ(read_f64(parsed("\"1\"")).error().message, "invalid type: string \"1\", expected f64");
}

// Nothing is coerced: 1 does not count as true, and null does not become an empty string.
TEST(TypedReaders, BooleansAndStrings) {
  EXPECT_TRUE(read_bool(parsed("true")).value());
  EXPECT_EQ(read_bool(parsed("1")).error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(parsed("\"x\"")).value(), "x");
  EXPECT_EQ(read_string(parsed("null")).error().message, "invalid type: null, expected a string");
  EXPECT_EQ(read_string(parsed("{}")).error().message, "invalid type: map, expected a string");
}

TEST(TypedReaders, ErrorsPointAtTheValueTheyAreAbout) {
  const std::string_view text = "{\n  \"limit\": -3\n}";
  const Value value = parsed(text);
  const auto limit = read_u32(*value.find("limit"));
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(at_position(limit.error(), text), "invalid value: integer `-3`, expected u32 at line 2 column 12");
  // The same mistake in a value built in code has no offset, so at_position() returns the message
  // without a position even though a text is passed.
  EXPECT_EQ(at_position(read_u32(Value::integer(-3)).error(), text), "invalid value: integer `-3`, expected u32");
}

TEST(ReadVariant, TakesTheExactNameAsStringOrSingleKeyMap) {
  // The result of read_variant is an index into this list, so the order matters: "xai" gives 1 and
  // "mock" gives 3.
  constexpr std::string_view names[] = {"groq", "xai", "openai_compatible", "mock"};
  struct Case {
    std::string_view text;
    std::string_view from_text;  // index, or the full message
    std::string_view from_value;
  };
  const Case cases[] = {
      {R"("xai")", "1", "1"},
      {R"({"mock":null})", "3", "3"},
      {R"("Groq")",
       "unknown variant `Groq`, expected one of `groq`, `xai`, `openai_compatible`, `mock` at line 1 column 1",
       "unknown variant `Groq`, expected one of `groq`, `xai`, `openai_compatible`, `mock`"},
      {R"( "" )", "unknown variant ``, expected one of `groq`, `xai`, `openai_compatible`, `mock` at line 1 column 2",
       "unknown variant ``, expected one of `groq`, `xai`, `openai_compatible`, `mock`"},
      {"3", "expected value at line 1 column 1", "invalid type: integer `3`, expected string or map"},
      {" null", "expected value at line 1 column 2", "invalid type: null, expected string or map"},
      {"[\"xai\"]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"({"xai":1})", "invalid type: integer `1`, expected unit variant at line 1 column 8",
       "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 1",
       "invalid value: map, expected map with a single key"},
      {R"({"groq":null,"xai":null})", "invalid value: map, expected map with a single key at line 1 column 1",
       "invalid value: map, expected map with a single key"},
  };
  // The same parsed value is read under both sources. Source::Text reports a value that is neither
  // string nor map as a syntax error, "expected value", whereas Source::Parsed names the kind it
  // found. The other messages agree, and both sources pick the same index.
  for (const auto& c : cases) {
    const Value value = parsed(c.text);
    const auto in_text = read_variant(value, names, Source::Text);
    const auto in_value = read_variant(value, names, Source::Parsed);
    EXPECT_EQ(in_text ? std::to_string(*in_text) : at_position(in_text.error(), c.text), c.from_text) << c.text;
    EXPECT_EQ(in_value ? std::to_string(*in_value) : in_value.error().message, c.from_value) << c.text;
  }
}

// read_optional takes the pointer that find returns, so a null pointer and a JSON null both give a
// successful result holding nullopt. A present value of the wrong type is still an error and is
// not treated as absent.
TEST(ReadOptional, NullOrMissingIsAbsent) {
  const Value value = parsed(R"({"a": null, "b": 4, "c": "x"})");
  EXPECT_EQ(read_optional(value.find("a"), read_u32).value(), std::nullopt);
  EXPECT_EQ(read_optional(value.find("missing"), read_u32).value(), std::nullopt);
  EXPECT_EQ(read_optional(value.find("b"), read_u32).value(), 4u);
  EXPECT_EQ(read_optional(value.find("c"), read_u32).error().message, "invalid type: string \"x\", expected u32");
}

// The phrase passed in completes the "expected" part when the value is not an array. A bad item
// reports the item reader's own message instead.
TEST(ReadArray, ReadsEveryItemOrStopsAtTheFirstBadOne) {
  EXPECT_EQ(read_array(parsed("[1, 2, 3]"), "a sequence", read_u32).value(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(read_array(parsed("[1, -2]"), "a sequence", read_u32).error().message,
            "invalid value: integer `-2`, expected u32");
  EXPECT_EQ(read_array(parsed("null"), "a sequence", read_u32).error().message,
            "invalid type: null, expected a sequence");
}

TEST(MissingField, PointsAtTheObjectThatLacksIt) {
  const std::string_view text = R"([1, {"kind": "named"}])";
  const Value value = parsed(text);
  // A missing key has no position of its own, so the error takes that of the object's opening
  // brace, here the fifth character.
  EXPECT_EQ(at_position(missing_field("pattern", value.as_array()[1]), text),
            "missing field `pattern` at line 1 column 5");
}

// ordered_json is needed because nlohmann's default json sorts its keys and would put `a` before
// `z`. Comparing the dumps as text also catches a changed order or number format.
TEST(Nlohmann, ConvertsBothWaysKeepingOrderAndNumberKinds) {
  const auto original = nlohmann::ordered_json::parse(R"({"z":1,"a":[-2,2.5,"s",null,true],"m":{}})");
  const auto converted = from_nlohmann(original);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted, parsed(R"({"z":1,"a":[-2,2.5,"s",null,true],"m":{}})"));
  EXPECT_EQ(to_nlohmann(*converted).dump(), original.dump());
}

TEST(Nlohmann, RefusesWhatJsonTextCannotHold) {
  EXPECT_EQ(from_nlohmann(nlohmann::ordered_json(std::nan(""))).error().message, "number out of range");
  EXPECT_FALSE(from_nlohmann(nlohmann::ordered_json::binary({1, 2})).has_value());
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  // The starting empty array is one level and each pass wraps it in another, so the result is 129
  // levels deep, one past the limit.
  for (std::size_t i = 0; i < max_depth; ++i) deep = nlohmann::ordered_json::array({deep});
  EXPECT_EQ(from_nlohmann(deep).error().message, "nesting deeper than 128 levels");
}

TEST(PositionAt, CountsLinesAndCharactersFromOne) {
  const std::string_view text = "ab\n\u00e9\U0001f600x\n";
  EXPECT_EQ(position_at(text, 0), (Position{1, 1}));
  EXPECT_EQ(position_at(text, 2), (Position{1, 3}));
  EXPECT_EQ(position_at(text, 3), (Position{2, 1}));
  EXPECT_EQ(position_at(text, 9), (Position{2, 3}));  // after a two-byte and a four-byte character
  EXPECT_EQ(position_at(text, text.size()), (Position{3, 1}));
}

}  // namespace
}  // namespace tavik::json
