/*
 * Builds a log line by appending piece by piece to the caller's string, ending with a line break.
 * Field values are written according to the type they hold, and text values go through a byte
 * table that tells whether they need quotes or escapes. The timestamp code is shared with
 * `format_timestamp`, so both give the same form.
 */
#include "logging/line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

namespace tavik::logging {
namespace {

// This table and the colours below are indexed by the level's number, so both must keep the order
// of `log::Level` and gain an entry with each new level.
constexpr std::array<std::string_view, 5> kLevelNames{"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 5> kLevelColours{"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Fills from the right and pads with zeros: 7 at width 3 becomes "007". Digits beyond the width
// are lost. The position after the last digit is returned, so that calls can follow one another.
char* put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

void append_timestamp(std::string& out, TimePoint time) {
  using namespace std::chrono;
  // `floor` rounds towards the past, so a time before 1970 still gets its own day and a time of
  // day that isn't negative.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<milliseconds>(time - day)};
  // 17 digits and 7 separators fill this exactly; there is no terminator, which is why the append
  // takes two pointers.
  char text[24];
  char* at = put_digits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  at = put_digits(at, static_cast<unsigned>(clock.hours().count()), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<unsigned>(clock.minutes().count()), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<unsigned>(clock.seconds().count()), 2);
  *at++ = '.';
  at = put_digits(at, static_cast<unsigned>(clock.subseconds().count()), 3);
  *at++ = 'Z';
  out.append(text, at);
}

// What a byte of a text value asks for: nothing, quotes around the value, or an escape inside them.
constexpr std::uint8_t kPlain = 0;
// The classes are bits, so `append_text` can OR those of all bytes and learn in one pass what the
// value needs.
constexpr std::uint8_t kQuote = 1;
constexpr std::uint8_t kEscape = 2;

// Bytes from 0x80 up stay plain, so UTF-8 text passes through unchanged.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int byte = 0; byte < 0x20; ++byte) classes[byte] = kQuote | kEscape;
  classes[0x7F] = kQuote | kEscape;
  classes['"'] = kQuote | kEscape;
  classes['\\'] = kQuote | kEscape;
  classes[' '] = kQuote;
  classes['='] = kQuote;
  return classes;
}();

void append_text(std::string& out, std::string_view text) {
  std::uint8_t needs = text.empty() ? kQuote : kPlain;
  for (const char c : text) needs |= kByteClass[static_cast<unsigned char>(c)];
  if (needs == kPlain) {
    out.append(text);
    return;
  }
  out.push_back('"');
  if (!(needs & kEscape)) {
    out.append(text);
    out.push_back('"');
    return;
  }
  std::size_t run = 0;  // start of the characters not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!(kByteClass[byte] & kEscape)) continue;
    // For a"b the run "a" is appended at i = 1 and `run` moves to 2; the append after the loop
    // then adds "b".
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        constexpr std::string_view hex = "0123456789abcdef";
        // 0x1b is written as \x1b, one hex digit for each half of the byte. The array has no
        // terminator, so its size is the four characters.
        const char escape[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_value(std::string& out, const log::Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // bool is an integral type too, so it has to be caught before the branch for integers.
        if constexpr (std::is_same_v<V, std::string_view>)
          append_text(out, v);
        else if constexpr (std::is_same_v<V, bool>)
          out.append(v ? "true" : "false");
        else if constexpr (std::is_integral_v<V>) {
          const fmt::format_int digits(v);
          out.append(digits.data(), digits.size());
        } else {
          // The shortest text that reads back as the same double takes at most 24 characters, as
          // in -1.7976931348623157e+308, so nothing is cut off.
          char digits[32];
          const auto end = fmt::format_to_n(digits, sizeof digits, "{}", v).out;
          out.append(digits, end);
        }
      },
      value);
}

}  // namespace

void append_line(std::string& out, TimePoint time, log::Level level, std::string_view target, std::string_view event,
                 std::span<const log::Field> fields, bool colour) {
  const auto index = static_cast<std::size_t>(level);
  // Each coloured stretch is reset before the next space, which leaves the event and the fields in
  // the terminal's own colours.
  if (colour) out.append(kDim);
  append_timestamp(out, time);
  if (colour) out.append(kReset);
  out.push_back(' ');
  if (colour) out.append(kLevelColours[index]);
  out.append(kLevelNames[index]);
  if (colour) out.append(kReset);
  out.push_back(' ');
  if (colour) out.append(kDim);
  out.append(target).push_back(':');
  if (colour) out.append(kReset);
  out.push_back(' ');
  out.append(event);
  for (const auto& field : fields) {
    out.push_back(' ');
    out.append(field.name).push_back('=');
    append_value(out, field.value);
  }
  out.push_back('\n');
}

std::string format_timestamp(TimePoint time) {
  std::string out;
  append_timestamp(out, time);
  return out;
}

}  // namespace tavik::logging
