#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/screen_reader.hpp"

namespace tavik::fakes {

// A screen that answers what the test set: a read, a failure, or an exception thrown from inside the read.
// Keeps every request it was given.
class FakeScreenReader final : public agent::ScreenReader {
 public:
  struct Call {
    CaptureTarget target;
    std::optional<std::string> last_active_title;
  };

  explicit FakeScreenReader(Result<ScreenContext> answer = fail(TavikError::platform("no screen in tests")))
      : answer_(std::move(answer)) {}

  Result<ScreenContext> read_target(const CaptureTarget& target, std::optional<std::string> last_active_title,
                                    std::stop_token) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back({target, std::move(last_active_title)});
    if (throws_) throw std::runtime_error("capture crashed");
    return answer_;
  }

  void answer(Result<ScreenContext> answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void throw_on_read() {
    const std::lock_guard lock(mutex_);
    throws_ = true;
  }
  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below: reads come from command tasks
  Result<ScreenContext> answer_;
  bool throws_ = false;
  std::vector<Call> calls_;
};

}  // namespace tavik::fakes
