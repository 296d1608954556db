#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/services.hpp"
#include "core/event_sink.hpp"

namespace tavik::fakes {

// The overlay's window operations without a window: records each call ("hide", "toggle cp=1 remember=0",
// "settings", "resize 300.5", "policy cp=1"), keeps whether the overlay is shown, and fails every call once told to.
// Hiding emits "overlay:hidden" on the sink it was given, as the real hide does.
class FakeOverlayControl final : public commands::OverlayControl {
 public:
  explicit FakeOverlayControl(std::shared_ptr<EventSink> events = nullptr) : events_(std::move(events)) {}

  Result<void> hide() override {
    const std::lock_guard lock(mutex_);
    calls_.push_back("hide");
    if (failure_) return fail(*failure_);
    shown_ = false;
    if (events_) return events_->emit("overlay:hidden", "null");
    return {};
  }

  Result<bool> toggle(bool content_protection, bool remember_position) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("toggle cp={:d} remember={:d}", content_protection, remember_position));
    if (failure_) return fail(*failure_);
    shown_ = !shown_;
    return shown_;
  }

  Result<void> open_settings() override { return record("settings"); }

  Result<void> resize(double height) override { return record(fmt::format("resize {}", height)); }

  Result<void> apply_window_policy(bool content_protection) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("policy cp={:d}", content_protection));
    if (failure_) return fail(*failure_);
    return {};
  }

  void fail_with(TavikError error) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  void set_shown(bool shown) {
    const std::lock_guard lock(mutex_);
    shown_ = shown;
  }
  bool shown() const {
    const std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Result<void> record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (failure_) return fail(*failure_);
    return {};
  }

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<EventSink> events_;
  std::vector<std::string> calls_;
  std::optional<TavikError> failure_;
  bool shown_ = false;
};

}  // namespace tavik::fakes
