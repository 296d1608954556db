/*
 * Checks the exact text of a log line, from the timestamp to the quoting of field values. line_of
 * formats with one fixed time, so the expected lines can be written out in full. The timestamp
 * function is also tested by itself with times of its own.
 */
#include "logging/line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavik::logging {
namespace {

using log::Field;
using log::Level;
using namespace std::chrono;

// The 999 microseconds are there to be cut off: the lines must show .006 and not a rounded .007.
const TimePoint kTime = sys_days{2024y / May / 1} + 9h + 8min + 7s + 6ms + 999us;

std::string line_of(Level level, std::string_view target, std::string_view event, std::vector<Field> fields,
                    bool colour = false) {
  std::string out;
  append_line(out, kTime, level, target, event, fields, colour);
  return out;
}

TEST(LogLine, HoldsTimeLevelTargetMessageAndFieldsInOrder) {
  struct Case {
    std::string actual;
    std::string_view expected;
  };
  // Level names are padded on the left to five characters, which explains the two blanks before
  // INFO. A value is quoted when it is empty or holds a blank, "=", a quote, a backslash or a
  // control character, while accented letters stay bare. The largest unsigned 64-bit number would
  // come out as -1 if it passed through a signed type.
  const std::vector<Case> cases = {
      {line_of(Level::Info, "tavik_lib", "app.ready", {}), "2024-05-01T09:08:07.006Z  INFO tavik_lib: app.ready\n"},
      {line_of(Level::Info, "tavik_lib", "app.starting", {{"version", "0.1.0"}, {"platform", "linux"}}),
       "2024-05-01T09:08:07.006Z  INFO tavik_lib: app.starting version=0.1.0 platform=linux\n"},
      {line_of(Level::Error, "tavik_lib::db", "x.y", {{"error", "Database error: disk I/O error"}}),
       "2024-05-01T09:08:07.006Z ERROR tavik_lib::db: x.y error=\"Database error: disk I/O error\"\n"},
      {line_of(Level::Warn, "t", "x.y", {{"n", -3}, {"big", std::numeric_limits<std::uint64_t>::max()}}),
       "2024-05-01T09:08:07.006Z  WARN t: x.y n=-3 big=18446744073709551615\n"},
      {line_of(Level::Debug, "t", "x.y", {{"ok", true}, {"off", false}, {"ratio", 0.25}}),
       "2024-05-01T09:08:07.006Z DEBUG t: x.y ok=true off=false ratio=0.25\n"},
      {line_of(Level::Trace, "t", "x.y", {{"empty", ""}, {"eq", "a=b"}, {"quote", "say \"hi\""}, {"path", "C:\\x"}}),
       "2024-05-01T09:08:07.006Z TRACE t: x.y empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" path=\"C:\\\\x\"\n"},
      // A value can neither end the line early nor reach a terminal as an escape sequence.
      {line_of(Level::Info, "t", "x.y", {{"text", "one\ntwo\r\tthree\x1b[31m\x7f"}}),
       "2024-05-01T09:08:07.006Z  INFO t: x.y text=\"one\\ntwo\\r\\tthree\\x1b[31m\\x7f\"\n"},
      {line_of(Level::Info, "t", "x.y", {{"text", "d\xc3\xa9j\xc3\xa0"}}),
       "2024-05-01T09:08:07.006Z  INFO t: x.y text=d\xc3\xa9j\xc3\xa0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(LogLine, ColourDimsTimeAndTargetAndColoursTheLevel) {
  // Code 2 dims and 33 is yellow. Each coloured span is closed by a reset, so the event and its
  // fields keep the terminal's normal look. The padding of WARN lies inside its span.
  EXPECT_EQ(line_of(Level::Warn, "gtk", "glib.message", {{"message", "x"}}, true),
            "\x1b[2m2024-05-01T09:08:07.006Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mgtk:\x1b[0m glib.message message=x\n");
}

TEST(LogLine, TimestampIsUtcWithThreeDigitsOfMilliseconds) {
  // Rounding up the 999 ms would carry this into the year 2000.
  EXPECT_EQ(format_timestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms), "1999-12-31T23:59:59.999Z");
  // Parts that are zero are still written at full width.
  EXPECT_EQ(format_timestamp(sys_days{2024y / February / 29}), "2024-02-29T00:00:00.000Z");
}

}  // namespace
}  // namespace tavik::logging
