#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Strict JSON reading with exact, user-facing error texts. One module serves every reader of outside JSON:
// the settings document, command arguments, provider stream frames and model lists.
//
// Design: `parse` turns text into a `Value` (our own tree: members keep their order, every value remembers
// its byte offset in the text) or a syntax error with its offset. Parsing is strict: one value and nothing
// but white space after it, no duplicate key in any object, valid UTF-8 only, no lone surrogate escape,
// nesting at most `max_depth` deep, numbers beyond the double range refused. The typed readers
// (`read_u32`, `read_variant`, ...) then read a `Value` and fail with texts of a fixed form ("invalid type:
// floating point `30.0`, expected u32"). Errors carry the offset of the value they are about; `at_position`
// turns it into " at line L column C" for callers that read text, callers that read an already parsed
// value show the message alone. A tree from elsewhere comes in through `from_nlohmann`.
namespace tavik::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in the order of the text

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

// A whole number is `Unsigned` when it is 0 or more and fits 64 bits, `Negative` when it is below 0 and fits
// 64 bits signed; every other number (a fraction, an exponent, "-0", a whole number too large) is `Float`.
// Everything that builds or destroys the variant is defined after `Member`: until then a vector of members
// is a vector of an incomplete type, which some compilers refuse to instantiate.
class Value {
 public:
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  static Value null();
  static Value boolean(bool value);
  static Value integer(std::int64_t value);
  static Value unsigned_integer(std::uint64_t value);
  static Value floating(double value);
  static Value string(std::string value);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Float; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  std::uint64_t as_unsigned() const { return std::get<2>(data_); }
  std::int64_t as_negative() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }

  // The member's value, or nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

  // Where the value begins in the text it was parsed from; absent for a value built in code.
  std::optional<std::size_t> offset() const;
  void set_offset(std::size_t offset) { offset_ = offset; }

  // Equal content; where the values came from does not count.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  template <std::size_t I, typename T>
  Value(std::in_place_index_t<I> index, T&& value) : data_(index, std::forward<T>(value)) {}

  Data data_;
  std::size_t offset_ = static_cast<std::size_t>(-1);
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::null() { return {}; }
inline Value Value::boolean(bool value) { return Value(std::in_place_index<1>, value); }
inline Value Value::unsigned_integer(std::uint64_t value) { return Value(std::in_place_index<2>, value); }
inline Value Value::floating(double value) { return Value(std::in_place_index<4>, value); }
inline Value Value::string(std::string value) { return Value(std::in_place_index<5>, std::move(value)); }
inline Value Value::array(Array items) { return Value(std::in_place_index<6>, std::move(items)); }
inline Value Value::object(Object members) { return Value(std::in_place_index<7>, std::move(members)); }

// A failed parse or read: the message ("duplicate field `x`") and the offset of what it is about.
struct ReadError {
  std::string message;
  std::optional<std::size_t> offset;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <typename T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> fail(ReadError error) { return std::unexpected(std::move(error)); }

// Line and column (both from 1; the column counts characters) of a byte offset in a text.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};
Position position_at(std::string_view text, std::size_t offset);

// The message followed by " at line L column C" when the error has an offset into `text`.
std::string at_position(const ReadError& error, std::string_view text);

inline constexpr std::size_t max_depth = 128;

// The one JSON value that `text` holds, surrounded by nothing but JSON white space.
Read<Value> parse(std::string_view text);

// A tree from nlohmann (deeper than `max_depth`, binary values or non-finite numbers fail), and back.
Read<Value> from_nlohmann(const nlohmann::ordered_json& json);
nlohmann::ordered_json to_nlohmann(const Value& value);

// "null", "boolean `true`", "integer `5`", "floating point `30.0`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);

// "invalid type: <found>, expected <expected>".
ReadError invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
ReadError invalid_value(const Value& found, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`".
ReadError unknown_variant(const Value& found, std::string_view name, std::span<const std::string_view> names);
// "missing field `x`", placed at the object that lacks it.
ReadError missing_field(std::string_view name, const Value& object);

Read<bool> read_bool(const Value& value);
Read<std::string> read_string(const Value& value);
// Whole numbers only, in range: a fraction is an invalid type, a negative or too large number an invalid value.
Read<std::uint32_t> read_u32(const Value& value);
Read<std::uint64_t> read_u64(const Value& value);
Read<std::size_t> read_usize(const Value& value);
// Any number, rounded to the nearest 32-bit float (infinite past the float range).
Read<float> read_f32(const Value& value);
Read<double> read_f64(const Value& value);

// Where a value came from decides one message: in text, an enumeration value that is neither a string nor
// a map is the syntax error "expected value"; in a value that was parsed elsewhere it is an invalid type.
enum class Source : std::uint8_t { Text, Parsed };

// The index of one of `names`, given as the exact name in a string, or as a map with that name as its
// only key and null as its value. Names are matched byte for byte.
Read<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names, Source source);

// Null, or a missing member (nullptr), is absent; anything else is read by `read`.
template <typename Reader>
auto read_optional(const Value* value, Reader&& read)
    -> Read<std::optional<typename std::invoke_result_t<Reader, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Reader, const Value&>::value_type;
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto result = std::forward<Reader>(read)(*value);
  if (!result) return fail(std::move(result).error());
  return std::optional<T>(std::move(result).value());
}

// Every item of a sequence, read by `read`; anything but a sequence is an invalid type.
template <typename Reader>
auto read_array(const Value& value, std::string_view expected, Reader&& read)
    -> Read<std::vector<typename std::invoke_result_t<Reader, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Reader, const Value&>::value_type;
  if (!value.is_array()) return fail(invalid_type(value, expected));
  std::vector<T> items;
  items.reserve(value.as_array().size());
  for (const Value& item : value.as_array()) {
    auto result = read(item);
    if (!result) return fail(std::move(result).error());
    items.push_back(std::move(result).value());
  }
  return items;
}

}  // namespace tavik::json
