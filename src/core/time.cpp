#include "core/time.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace tavik {
namespace {

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z: the ends of the four-digit-year range.
constexpr std::int64_t earliest_millis = -62'167'219'200'000;
constexpr std::int64_t latest_millis = 253'402'300'799'999;

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::int64_t to_unix_millis(TimePoint time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string format_timestamp(std::int64_t unix_millis) {
  const std::int64_t clamped = std::clamp(unix_millis, earliest_millis, latest_millis);
  // Floor division, so an instant before the epoch keeps a millisecond part in 0..999.
  std::int64_t seconds = clamped / 1000;
  std::int64_t millis = clamped % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const auto as_time_t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&as_time_t, &parts) == nullptr) return "1970-01-01T00:00:00.000Z";  // unreachable in range
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

std::string format_timestamp(TimePoint time) { return format_timestamp(to_unix_millis(time)); }

std::string timestamp_seconds_before(TimePoint now, std::uint64_t seconds) {
  const std::int64_t now_millis = to_unix_millis(now);
  // Anything reaching further back than the range's start is the range's start.
  const auto span = static_cast<std::uint64_t>(now_millis - earliest_millis);
  if (now_millis < earliest_millis || seconds > span / 1000) return format_timestamp(earliest_millis);
  return format_timestamp(now_millis - static_cast<std::int64_t>(seconds) * 1000);
}

}  // namespace tavik
