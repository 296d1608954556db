#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace tavik::fakes {

// An event sink that keeps every event it is given, in order, or refuses them all once told to fail.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  Result<void> emit(std::string_view event, std::string payload_json) override {
    const std::lock_guard lock(mutex_);
    ++attempts_;
    if (failure_) return fail(*failure_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }

  void fail_with(TavikError error) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

  std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Every call, delivered or refused.
  int attempts() const {
    const std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below: emitters may run on any thread
  std::vector<Event> events_;
  std::optional<TavikError> failure_;
  int attempts_ = 0;
};

}  // namespace tavik::fakes
