#include "runtime/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tavik::runtime {

bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // Nothing ever notifies this variable except the stop request; the wait ends at the deadline otherwise.
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  wakeup.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (duration <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  // A deadline past the clock's range would overflow; a year is "until stopped" for every caller.
  constexpr auto longest = std::chrono::hours(24 * 366);
  return sleep_until(std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(duration, longest),
                     std::move(stop));
}

}  // namespace tavik::runtime
