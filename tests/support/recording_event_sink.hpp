#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace tavik::fakes {

// An event sink that keeps every event it is given, in order, or refuses them all once told to fail. A test
// may also watch each kept event as it is emitted, to see what else was true at that moment.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::function<void(const Event&)> watcher;
    Event kept{std::string(event), std::move(payload_json)};
    {
      const std::lock_guard lock(mutex_);
      ++attempts_;
      if (failure_) return fail(*failure_);
      events_.push_back(kept);
      watcher = watcher_;
    }
    if (watcher) watcher(kept);
    return {};
  }

  // Called on the emitting thread with each event kept from now on.
  void watch(std::function<void(const Event&)> watcher) {
    const std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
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
  std::function<void(const Event&)> watcher_;
  int attempts_ = 0;
};

}  // namespace tavik::fakes
