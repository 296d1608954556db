/*
 * Gives the out-of-line parts of Value, converts trees to and from nlohmann, and reads a Value as
 * a concrete type with a precise error when it does not fit. The typed readers branch on the kind
 * alone and convert nothing across kinds except numbers to floating point. Their failures go
 * through a few message builders, which describe the value found and copy its offset. With the
 * source text at hand, at_position turns that offset into a line and column. No function here
 * keeps state between calls.
 */
#include "core/json_read.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavik::json {

// Keeps the rule that Negative holds only numbers below 0. Without it, 5 built here would differ
// in kind from a parsed 5, and the two would compare unequal.
Value Value::integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  return Value(std::in_place_index<3>, value);
}

// Scans in order, which costs time linear in the number of members. The pointer leads into this
// Value and is valid only while the object is neither changed nor destroyed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& member : as_object())
    if (member.key == key) return &member.value;
  return nullptr;
}

std::optional<std::size_t> Value::offset() const {
  // The largest size_t marks a value that has no place in a text.
  if (offset_ == static_cast<std::size_t>(-1)) return std::nullopt;
  return offset_;
}

// Nested items are compared by this same operator, so offsets are ignored at every depth. The kind
// counts: the integer 1 and the float 1.0 differ.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Position position_at(std::string_view text, std::size_t offset) {
  // An offset past the end is treated as the end, which is also where "unexpected end of input"
  // points.
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  Position position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != '\n') continue;
    ++position.line;
    line_start = i + 1;
  }
  position.column = text::count_characters(before.substr(line_start)) + 1;
  return position;
}

std::string at_position(const ReadError& error, std::string_view text) {
  if (!error.offset) return error.message;
  const Position position = position_at(text, *error.offset);
  return fmt::format("{} at line {} column {}", error.message, position.line, position.column);
}

namespace {

// Copies the tree while applying the parser's limits, so that both sources give values under the
// same rules. No offsets are set, and the first failure in an item or member ends the whole
// conversion.
Read<Value> convert_nlohmann(const nlohmann::ordered_json& json, std::size_t depth) {
  using Type = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case Type::null: return Value::null();
    case Type::boolean: return Value::boolean(json.get<bool>());
    // nlohmann's signed type may also hold 0 or more; Value::integer turns those into Unsigned.
    case Type::number_integer: return Value::integer(json.get<std::int64_t>());
    case Type::number_unsigned: return Value::unsigned_integer(json.get<std::uint64_t>());
    case Type::number_float: {
      const double value = json.get<double>();
      // JSON text has no form for NaN or infinity, but a tree built in code can contain them.
      if (!std::isfinite(value)) return fail(ReadError{"number out of range", std::nullopt});
      return Value::floating(value);
    }
    case Type::string: return Value::string(json.get_ref<const std::string&>());
    case Type::array: {
      if (depth >= max_depth)
        return fail(ReadError{fmt::format("nesting deeper than {} levels", max_depth), std::nullopt});
      Array items;
      items.reserve(json.size());
      for (const auto& item : json) {
        auto converted = convert_nlohmann(item, depth + 1);
        if (!converted) return converted;
        items.push_back(std::move(converted).value());
      }
      return Value::array(std::move(items));
    }
    case Type::object: {
      if (depth >= max_depth)
        return fail(ReadError{fmt::format("nesting deeper than {} levels", max_depth), std::nullopt});
      Object members;
      members.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        auto converted = convert_nlohmann(it.value(), depth + 1);
        if (!converted) return converted;
        members.push_back(Member{it.key(), std::move(converted).value()});
      }
      return Value::object(std::move(members));
    }
    case Type::binary:
    case Type::discarded: break;
  }
  return fail(ReadError{"invalid type: byte array, expected a JSON value", std::nullopt});
}

std::string format_float(double value) {
  // These two must return early: to_chars would write "inf", which has neither a dot nor an "e"
  // and would get ".0" added.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), result.ptr);
  // to_chars writes the shortest form that reads back equal, so 30.0 comes out as "30". The suffix
  // keeps it recognisable as a float in messages; "1e+30" already is and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A string as messages quote it: in double quotes, with quotes, backslashes and control characters escaped.
std::string message_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would be negative and
        // count as control characters. With it, UTF-8 sequences pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The nearest 32-bit float, infinite past the float range (a plain cast would be undefined there).
float narrow_to_f32(double value) {
  constexpr double float_max = std::numeric_limits<float>::max();
  // NaN is let through to the cast, which keeps it NaN; the comparison alone would be false for
  // it.
  if (std::isnan(value) || std::fabs(value) <= float_max) return static_cast<float>(value);
  // Halfway between the largest float and the next power of two: from there on the value rounds to infinity.
  constexpr double halfway = 0x1.ffffffp127;
  // 3.4028235e38 lies slightly above the largest float but below the halfway point, so it becomes
  // that float; 1e39 becomes infinity.
  const float magnitude =
      std::fabs(value) < halfway ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  return value < 0 ? -magnitude : magnitude;
}

template <typename T>
Read<T> read_unsigned(const Value& value, std::string_view type_name) {
  // A whole number that does not fit is an invalid value, so 4294967296 and -1 both fail that way
  // for u32. A float is an invalid type even when it has no fraction, as with 30.0.
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.as_unsigned() > std::numeric_limits<T>::max()) return fail(invalid_value(value, type_name));
      return static_cast<T>(value.as_unsigned());
    case Kind::Negative: return fail(invalid_value(value, type_name));
    default: return fail(invalid_type(value, type_name));
  }
}

template <typename T>
Read<T> read_number(const Value& value, std::string_view type_name) {
  switch (value.kind()) {
    // Integers are accepted as well, but large ones may be rounded: a double holds whole numbers
    // exactly only up to 2^53.
    case Kind::Unsigned: return static_cast<T>(value.as_unsigned());
    case Kind::Negative: return static_cast<T>(value.as_negative());
    case Kind::Float:
      if constexpr (std::is_same_v<T, float>)
        return narrow_to_f32(value.as_float());
      else
        return value.as_float();
    default: return fail(invalid_type(value, type_name));
  }
}

}  // namespace

Read<Value> from_nlohmann(const nlohmann::ordered_json& json) { return convert_nlohmann(json, 0); }

nlohmann::ordered_json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return value.as_bool();
    case Kind::Unsigned: return value.as_unsigned();
    case Kind::Negative: return value.as_negative();
    case Kind::Float: return value.as_float();
    case Kind::String: return value.as_string();
    case Kind::Array: {
      auto array = nlohmann::ordered_json::array();
      for (const Value& item : value.as_array()) array.push_back(to_nlohmann(item));
      return array;
    }
    case Kind::Object: {
      auto object = nlohmann::ordered_json::object();
      // Assignment by key keeps the order in which keys first appear. Should a Value built in code
      // hold a key twice, the later value wins.
      for (const Member& member : value.as_object()) object[member.key] = to_nlohmann(member.value);
      return object;
    }
  }
  return nullptr;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", value.as_unsigned());
    case Kind::Negative: return fmt::format("integer `{}`", value.as_negative());
    case Kind::Float: return fmt::format("floating point `{}`", format_float(value.as_float()));
    // The text is shortened before it is quoted, so an escape sequence cannot be cut in half.
    case Kind::String: return "string " + message_quoted(text::short_prefix(value.as_string()));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected), found.offset()};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected), found.offset()};
}

// `name` is passed apart from `found` because they can differ: for the map form the name is its
// key, while the offset is that of the whole map.
ReadError unknown_variant(const Value& found, std::string_view name, std::span<const std::string_view> names) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", text::short_prefix(name));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += fmt::format("`{}`", names[i]);
  }
  return {std::move(message), found.offset()};
}

ReadError missing_field(std::string_view name, const Value& object) {
  return {fmt::format("missing field `{}`", name), object.offset()};
}

Read<bool> read_bool(const Value& value) {
  if (value.kind() != Kind::Boolean) return fail(invalid_type(value, "a boolean"));
  return value.as_bool();
}

// Returns a copy, so the result does not depend on the lifetime of the Value.
Read<std::string> read_string(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.as_string();
}

Read<std::uint32_t> read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Read<std::uint64_t> read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }
Read<std::size_t> read_usize(const Value& value) { return read_unsigned<std::size_t>(value, "usize"); }
Read<float> read_f32(const Value& value) { return read_number<float>(value, "f32"); }
Read<double> read_f64(const Value& value) { return read_number<double>(value, "f64"); }

// The index refers to the order of `names`, so a caller that maps it to an enumeration must keep
// both in the same order.
Read<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names, Source source) {
  const auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  if (value.is_string()) {
    if (const auto index = index_of(value.as_string())) return *index;
    return fail(unknown_variant(value, value.as_string(), names));
  }
  if (value.is_object()) {
    const Object& members = value.as_object();
    // An empty map fails here too, which is what makes front() below valid.
    if (members.size() != 1) return fail(invalid_value(value, "map with a single key"));
    const Member& only = members.front();
    const auto index = index_of(only.key);
    if (!index) return fail(unknown_variant(value, only.key, names));
    // Blames the inner value, so the error's offset is where null was expected, not where the map
    // begins.
    if (!only.value.is_null()) return fail(invalid_type(only.value, "unit variant"));
    return *index;
  }
  if (source == Source::Text) return fail(ReadError{"expected value", value.offset()});
  return fail(invalid_type(value, "string or map"));
}

}  // namespace tavik::json
