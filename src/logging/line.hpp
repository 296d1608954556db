#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace tavik::logging {

using TimePoint = std::chrono::system_clock::time_point;

// Appends one log line:
//   2024-05-01T09:08:07.006Z  INFO tavik_lib::db: db.migration.applied version=2 name="first schema"
// The timestamp is UTC with milliseconds, the level is right-aligned in five columns, fields follow as
// name=value. A text value is quoted when it is empty or holds a space, '=', a quote, a backslash or a
// control character; inside quotes `"` and `\` are escaped and control characters are written as \n, \r,
// \t or \xHH, so a value can never break the line nor smuggle terminal escapes. With `colour`, the
// timestamp and target are dimmed and the level coloured (ANSI escapes).
void append_line(std::string& out, TimePoint time, log::Level level, std::string_view target, std::string_view event,
                 std::span<const log::Field> fields, bool colour);

// "2024-05-01T09:08:07.006Z".
std::string format_timestamp(TimePoint time);

}  // namespace tavik::logging
