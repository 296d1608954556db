/*
 * Pins the text form of timestamps: UTC, three digits of milliseconds, and years held between 0000
 * and 9999 by clamping, both for direct formatting and for cut-offs counted back in seconds.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono;

TEST(Timestamp, HasOneFixedFormWithMillisecondsInUtc) {
  struct Case {
    std::int64_t unix_millis;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'714'555'800'250, "2024-05-01T09:30:00.250Z"},
      {1'709'164'800'007, "2024-02-29T00:00:00.007Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-70'000'000'000'000, "0000-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {300'000'000'000'000, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.unix_millis), c.text) << c.unix_millis;
}

TEST(Timestamp, DropsTimeBelowAMillisecondTowardsThePast) {
  const TimePoint instant = sys_days{year{2024} / May / 1} + hours{9} + milliseconds{250} + microseconds{999};
  EXPECT_EQ(format_timestamp(instant), "2024-05-01T09:00:00.250Z");
  // One microsecond before the epoch rounds down to -1 ms; cutting towards zero would give
  // 1970-01-01T00:00:00.000Z instead.
  EXPECT_EQ(format_timestamp(TimePoint{} - microseconds{1}), "1969-12-31T23:59:59.999Z");
}

TEST(Timestamp, CutOffsBeforeNowSaturateInsteadOfOverflowing) {
  const TimePoint now = sys_days{year{2024} / May / 1} + hours{9} + milliseconds{250};
  EXPECT_EQ(timestamp_seconds_before(now, 30 * 60), "2024-05-01T08:30:00.250Z");
  EXPECT_EQ(timestamp_seconds_before(now, 14 * 86'400), "2024-04-17T09:00:00.250Z");
  EXPECT_EQ(timestamp_seconds_before(now, 0), "2024-05-01T09:00:00.250Z");
  // The cast keeps the product in 64 bits: about 3.7e14 seconds, too many for a 64-bit count of
  // microseconds. Such a span must end at the earliest timestamp.
  EXPECT_EQ(timestamp_seconds_before(now, std::uint64_t{UINT32_MAX} * 86'400), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(timestamp_seconds_before(now, UINT64_MAX), "0000-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tavik
