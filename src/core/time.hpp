#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavik {

using TimePoint = std::chrono::system_clock::time_point;

// Where "now" comes from. Production code uses `system_clock()`; tests hand in a clock they move by hand.
// Must be callable from any thread.
using Clock = std::function<TimePoint()>;

// 9999-12-31T23:59:59.999Z, the last instant the timestamp form can show.
inline constexpr std::int64_t latest_timestamp_millis = 253'402'300'799'999;

Clock system_clock();

// Milliseconds since the Unix epoch, rounded towards the past.
std::int64_t to_unix_millis(TimePoint time);

// The one timestamp form the product stores and compares: "2024-05-01T09:30:00.250Z" (UTC, exactly three
// digits of milliseconds), so that text order is time order. Instants outside the years 0000 to 9999 are
// written as the nearest end of that range, which keeps the form (and the ordering) intact.
std::string format_timestamp(std::int64_t unix_millis);
std::string format_timestamp(TimePoint time);

// The timestamp `seconds` before `now`, saturating at the earliest writable instant instead of overflowing;
// used for cut-offs such as "idle for 30 minutes" or "older than 14 days".
std::string timestamp_seconds_before(TimePoint now, std::uint64_t seconds);

}  // namespace tavik
