#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavik::fakes {

// A wall clock that moves only when a test moves it. Copies of `clock()` share the one time.
class ManualClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit ManualClock(std::int64_t unix_millis) : millis_(std::make_shared<std::atomic<std::int64_t>>(unix_millis)) {}

  std::function<TimePoint()> clock() const {
    return [millis = millis_] { return TimePoint(std::chrono::milliseconds(millis->load())); };
  }
  void advance(std::chrono::milliseconds by) { millis_->fetch_add(by.count()); }
  void set(std::int64_t unix_millis) { millis_->store(unix_millis); }
  std::int64_t now_ms() const { return millis_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> millis_;
};

}  // namespace tavik::fakes
