#include "core/time.hpp"

#include <algorithm>

namespace tavik {
namespace {

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z: the ends of the four-digit-year range.
constexpr std::int64_t earliest_millis = -62'167'219'200'000;
constexpr std::int64_t latest_millis = latest_timestamp_millis;

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::int64_t to_unix_millis(TimePoint time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Written with <chrono>'s civil calendar rather than gmtime_r and a format string: the privacy status builds a
// timestamp on every check the windows make, and this is several times cheaper.
std::string format_timestamp(std::int64_t unix_millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> instant{milliseconds(std::clamp(unix_millis, earliest_millis, latest_millis))};
  const sys_days day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss time(instant - day);
  std::string out = "0000-00-00T00:00:00.000Z";
  const auto put = [&out](std::size_t at, std::size_t width, long long value) {
    for (std::size_t i = width; i > 0; --i, value /= 10) out[at + i - 1] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, static_cast<int>(date.year()));
  put(5, 2, static_cast<unsigned>(date.month()));
  put(8, 2, static_cast<unsigned>(date.day()));
  put(11, 2, time.hours().count());
  put(14, 2, time.minutes().count());
  put(17, 2, time.seconds().count());
  put(20, 3, time.subseconds().count());
  return out;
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
