/*
 * Builds a Value tree from JSON text in one forward pass, or stops at the first syntax error and
 * reports its byte offset. A single cursor moves through the text: parse_value looks at the next
 * character and picks the routine for it, and arrays and objects call parse_value again, one level
 * deeper, for what they hold. A routine that succeeds leaves the cursor just past what it read;
 * one that fails records the error and returns false, which its callers pass straight up to run.
 * Once the value is complete, run checks that only white space follows it.
 */
#include "core/json_read.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::json {
namespace {

// Narrower than std::isspace: form feed and vertical tab are not JSON white space, so they end up
// as syntax errors.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a number that from_chars finds outside the double range: whether it is too large (rather than so
// small that it is zero). The decimal exponent of its first significant digit decides.
bool beyond_double_range(std::string_view token) {
  std::size_t at = token.starts_with('-') ? 1 : 0;
  const std::size_t int_begin = at;
  while (at < token.size() && is_digit(token[at])) ++at;
  const std::string_view int_digits = token.substr(int_begin, at - int_begin);
  std::string_view fraction_digits;
  if (at < token.size() && token[at] == '.') {
    const std::size_t begin = ++at;
    while (at < token.size() && is_digit(token[at])) ++at;
    fraction_digits = token.substr(begin, at - begin);
  }
  // The exponent may have any number of digits, so it is capped here. One more step from the cap
  // gives about 10^13, which still fits a long long.
  constexpr long long saturation = 1'000'000'000'000LL;
  long long exponent = 0;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    const bool negative = at < token.size() && token[at] == '-';
    if (at < token.size() && (token[at] == '-' || token[at] == '+')) ++at;
    for (; at < token.size() && is_digit(token[at]); ++at)
      exponent = std::min(saturation, exponent * 10 + (token[at] - '0'));
    if (negative) exponent = -exponent;
  }
  // Power of ten of the first significant digit: "250" gives 2 and "0.004" gives -3. For "1e400"
  // the sum below is 0 + 400, so too large; for "0.004e-400" it is -403, so it counts as zero.
  long long magnitude = 0;
  if (const std::size_t first = int_digits.find_first_not_of('0'); first != std::string_view::npos) {
    magnitude = static_cast<long long>(int_digits.size() - first) - 1;
  } else if (const std::size_t first_fraction = fraction_digits.find_first_not_of('0');
             first_fraction != std::string_view::npos) {
    magnitude = -static_cast<long long>(first_fraction) - 1;
  } else {
    // All digits are zero, so no exponent can make the number large.
    return false;
  }
  return magnitude + exponent > 0;
}

// Recursive descent, bounded by `max_depth`. Each step returns false after recording the first error.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Meant to be called once per Parser: the cursor is not reset and a recorded error is moved out.
  Read<Value> run() {
    Value value;
    if (!parse_value(value, 0)) return fail(std::move(error_));
    skip_space();
    if (!at_end()) return fail(ReadError{"trailing characters", at_});
    return value;
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  // Requires that at_end() is false; the callers test that first.
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (!at_end() && is_json_space(peek())) ++at_;
  }

  bool failed(std::string message, std::size_t offset) {
    error_ = ReadError{std::move(message), offset};
    return false;
  }
  // Placed at the end of the text rather than at the cursor, since that is where more input was
  // needed.
  bool failed_at_end() { return failed("unexpected end of input", text_.size()); }

  // Reads one value into `out`, skipping white space before it but not after it. `depth` is the
  // number of arrays and objects already open around the value.
  bool parse_value(Value& out, std::size_t depth) {
    skip_space();
    if (at_end()) return failed_at_end();
    const std::size_t start = at_;
    bool ok = false;
    switch (peek()) {
      case '{': ok = parse_object(out, depth); break;
      case '[': ok = parse_array(out, depth); break;
      case '"': {
        std::string text;
        ok = parse_string(text);
        if (ok) out = Value::string(std::move(text));
        break;
      }
      case 't': ok = parse_literal("true", Value::boolean(true), out); break;
      case 'f': ok = parse_literal("false", Value::boolean(false), out); break;
      case 'n': ok = parse_literal("null", Value::null(), out); break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          ok = parse_number(out);
          break;
        }
        return failed("expected value", at_);
    }
    // This has to come after the value is stored: the routines above assign a whole new Value to
    // `out`, and that would replace an offset set earlier.
    if (ok) out.set_offset(start);
    return ok;
  }

  bool parse_literal(std::string_view word, Value value, Value& out) {
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with(word)) {
      at_ += word.size();
      out = std::move(value);
      return true;
    }
    // The text stops inside the word: "tru" is an unexpected end, while "trux" is "expected value"
    // at its first letter.
    if (word.starts_with(rest)) return failed_at_end();
    return failed("expected value", at_);
  }

  // Checks the JSON grammar by hand first, because from_chars is laxer about forms such as "1." or
  // "01". The scan also tells whole numbers, which keep all 64 bits, from those that become a
  // double.
  bool parse_number(Value& out) {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (at_end()) return failed_at_end();
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
    // complains about the 1.
    if (peek() == '0') {
      ++at_;
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++at_;
    } else {
      return failed("invalid number", at_);
    }
    const std::size_t int_end = at_;
    bool whole = true;
    if (!at_end() && peek() == '.') {
      whole = false;
      ++at_;
      if (at_end()) return failed_at_end();
      if (!is_digit(peek())) return failed("invalid number", at_);
      while (!at_end() && is_digit(peek())) ++at_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      ++at_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++at_;
      if (at_end()) return failed_at_end();
      if (!is_digit(peek())) return failed("invalid number", at_);
      while (!at_end() && is_digit(peek())) ++at_;
    }
    if (whole) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t i = start + (negative ? 1 : 0); i < int_end && !overflow; ++i) {
        const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
        // Tests before multiplying whether magnitude * 10 + digit would pass the 64-bit maximum.
        // With 1844674407370955161 so far, a final 5 still fits and a 6 overflows. After an
        // overflow the wrapped magnitude is not used.
        overflow = magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
        magnitude = magnitude * 10 + digit;
      }
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      if (!overflow && !negative) {
        out = Value::unsigned_integer(magnitude);
        return true;
      }
      // "-0" is left out here because an integer has no negative zero; it goes on to the double
      // below and keeps its sign.
      if (!overflow && magnitude != 0 && magnitude <= most_negative) {
        // 2^63 has no positive counterpart in int64_t, so it cannot be converted and then negated
        // like the others. "-9223372036854775808" therefore takes the minimum directly, and one
        // further down becomes a double.
        out = Value::integer(magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude));
        return true;
      }
    }
    const std::string_view token = text_.substr(start, at_ - start);
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports numbers that are too large and too small with the same error and leaves
    // `value` untouched. Too large is refused; too small becomes zero with the sign of the text,
    // so "-1e-400" reads as -0.0.
    if (error == std::errc::result_out_of_range) {
      if (beyond_double_range(token)) return failed("number out of range", start);
      value = negative ? -0.0 : 0.0;
    } else if (error != std::errc() || end != token.data() + token.size()) {
      return failed("invalid number", start);
    }
    out = Value::floating(value);
    return true;
  }

  // Reads four hex digits at the cursor, which must not be past the end of the text or the
  // subtraction would wrap.
  bool parse_hex4(std::uint32_t& out) {
    if (text_.size() - at_ < 4) {
      for (std::size_t i = at_; i < text_.size(); ++i)
        if (hex_value(text_[i]) < 0) return failed("invalid \\u escape", i);
      return failed_at_end();
    }
    out = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[at_ + i]);
      if (digit < 0) return failed("invalid \\u escape", at_ + i);
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // At the 'u' of "\u": one escaped character, or a pair of escapes for one past U+FFFF.
  bool parse_unicode_escape(std::string& out) {
    // The backslash; surrogate errors point there, at the start of the whole escape.
    const std::size_t escape_start = at_ - 1;
    ++at_;
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    // A low surrogate cannot come first; it is valid only as the second half handled below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return failed("lone surrogate in \\u escape", escape_start);
    if (unit < 0xD800 || unit > 0xDBFF) {
      text::append_utf8(out, unit);
      return true;
    }
    if (!text_.substr(at_).starts_with("\\u")) return failed("lone surrogate in \\u escape", escape_start);
    at_ += 2;
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return failed("lone surrogate in \\u escape", escape_start);
    // Each half carries ten bits above U+10000. For D83D DE00 that is 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // Requires the cursor on the opening quote and leaves it past the closing one. Used for keys as
  // well as values, so both follow the same rules.
  bool parse_string(std::string& out) {
    ++at_;
    while (true) {
      // Plain ASCII is copied a run at a time; the loop stops only at a byte that needs a
      // decision: a quote, a backslash, a control character or the start of a multi-byte sequence.
      const std::size_t run_start = at_;
      while (!at_end()) {
        const auto byte = static_cast<unsigned char>(peek());
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++at_;
      }
      out.append(text_.substr(run_start, at_ - run_start));
      if (at_end()) return failed_at_end();
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) return failed("control character in string", at_);
      if (byte >= 0x80) {
        // Valid sequences are copied as they stand; decoding serves only to check them and learn
        // their length.
        const text::Decoded decoded = text::decode_utf8(text_, at_);
        if (!decoded.valid) return failed("invalid UTF-8", at_);
        out.append(text_.substr(at_, decoded.length));
        at_ += decoded.length;
        continue;
      }
      ++at_;
      if (at_end()) return failed_at_end();
      switch (peek()) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          // The four digits are already consumed, so the step past a one-letter escape below must
          // be skipped.
          continue;
        default: return failed("invalid escape", at_ - 1);
      }
      ++at_;
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    // The outermost container has depth 0, so 128 levels are accepted and the 129th is refused.
    // This bounds the recursion and with it the stack that nested input can use.
    if (depth >= max_depth) return failed(fmt::format("nesting deeper than {} levels", max_depth), at_);
    ++at_;
    Array items;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++at_;
      out = Value::array(std::move(items));
      return true;
    }
    while (true) {
      // The item is parsed in place. The reference stays valid during the call because nested
      // arrays fill vectors of their own.
      items.emplace_back();
      if (!parse_value(items.back(), depth + 1)) return false;
      skip_space();
      if (at_end()) return failed_at_end();
      if (peek() == ']') break;
      if (peek() != ',') return failed("expected `,` or `]`", at_);
      ++at_;
      skip_space();
      // Caught here because parse_value would report the bracket only as "expected value".
      if (!at_end() && peek() == ']') return failed("trailing comma", at_);
    }
    ++at_;
    out = Value::array(std::move(items));
    return true;
  }

  // Whether the last member's key already occurs among the others. Small objects are scanned; large ones
  // keep a hash set of member indices so that a huge object stays linear.
  class DuplicateKeys {
   public:
    // Holds a reference to the growing vector, so the object must not outlive `members` or be used
    // after they are moved away.
    explicit DuplicateKeys(const Object& members) : members_(members), keys_(0, Hash{&members}, Equal{&members}) {}

    // Must be called once after each new key, before the next member is added: past the small size
    // only the last key is inserted, and a skipped one would go unnoticed.
    bool last_is_duplicate() {
      const std::size_t last = members_.size() - 1;
      if (members_.size() <= small_object) {
        for (std::size_t i = 0; i < last; ++i)
          if (members_[i].key == members_[last].key) return true;
        return false;
      }
      // The first call past the limit, at the 17th member, puts in the 16 earlier keys that were
      // only scanned until then.
      if (keys_.empty())
        for (std::size_t i = 0; i < last; ++i) keys_.insert(i);
      return !keys_.insert(last).second;
    }

   private:
    static constexpr std::size_t small_object = 16;
    // The set stores indices, not views of the keys, because the vector moves its members when it
    // grows. Hash and Equal look the key up at the time of the call.
    struct Hash {
      const Object* members;
      std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}((*members)[i].key); }
    };
    struct Equal {
      const Object* members;
      bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].key == (*members)[b].key; }
    };
    const Object& members_;
    std::unordered_set<std::size_t, Hash, Equal> keys_;
  };

  bool parse_object(Value& out, std::size_t depth) {
    if (depth >= max_depth) return failed(fmt::format("nesting deeper than {} levels", max_depth), at_);
    ++at_;
    Object members;
    DuplicateKeys duplicates(members);
    skip_space();
    if (!at_end() && peek() == '}') {
      ++at_;
      out = Value::object(std::move(members));
      return true;
    }
    while (true) {
      skip_space();
      if (at_end()) return failed_at_end();
      // A closing brace can be met here only after a comma, since the empty object has already
      // returned.
      if (peek() != '"') return failed(peek() == '}' ? "trailing comma" : "expected a string key", at_);
      const std::size_t key_start = at_;
      members.emplace_back();
      if (!parse_string(members.back().key)) return false;
      // Checked before the value is read, so the error points at the second key even when its
      // value is also malformed.
      if (duplicates.last_is_duplicate())
        return failed(fmt::format("duplicate field `{}`", members.back().key), key_start);
      skip_space();
      if (at_end()) return failed_at_end();
      if (peek() != ':') return failed("expected `:`", at_);
      ++at_;
      if (!parse_value(members.back().value, depth + 1)) return false;
      skip_space();
      if (at_end()) return failed_at_end();
      if (peek() == '}') break;
      if (peek() != ',') return failed("expected `,` or `}`", at_);
      ++at_;
    }
    ++at_;
    out = Value::object(std::move(members));
    return true;
  }

  // A view only: the caller's text must stay alive while parsing. The finished tree owns copies of
  // its strings.
  std::string_view text_;
  std::size_t at_ = 0;
  ReadError error_;
};

}  // namespace

Read<Value> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace tavik::json
