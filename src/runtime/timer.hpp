#pragma once

#include <chrono>
#include <stop_token>

namespace tavik::runtime {

// Waits for `duration` unless a stop is requested first. True when the whole duration passed.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop);

// Waits until `deadline` unless a stop is requested first. True when the deadline was reached.
bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace tavik::runtime
