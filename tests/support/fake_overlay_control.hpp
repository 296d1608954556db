#pragma once

#include <map>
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
// "settings", "resize 300.5", "policy cp=1", "opacity 0.5", "theme dark", and the self-test's "visible?", "area?",
// "show as is", "hide quietly", "protect 1"), keeps whether the overlay is shown, and fails every call once told to; a
// single operation can be made to fail by its recorded name. Hiding emits "overlay:hidden" on the sink it was given, as
// the real hide does.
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

  Result<void> set_opacity(double opacity) override {
    return record(fmt::format("opacity {}", static_cast<float>(opacity)));
  }
  Result<void> apply_theme(Theme theme) override {
    return record(fmt::format("theme {}", theme == Theme::Dark ? "dark" : theme == Theme::Light ? "light" : "system"));
  }

  bool has_overlay() override {
    const std::lock_guard lock(mutex_);
    return present_;
  }
  Result<bool> overlay_visible() override {
    const std::lock_guard lock(mutex_);
    TAVIK_TRY_VOID(note("visible?"));
    return shown_;
  }
  Result<platform::verify::ScreenArea> overlay_area() override {
    const std::lock_guard lock(mutex_);
    TAVIK_TRY_VOID(note("area?"));
    return area_;
  }
  Result<void> show_overlay_as_is() override {
    const std::lock_guard lock(mutex_);
    TAVIK_TRY_VOID(note("show as is"));
    shown_ = true;
    return {};
  }
  Result<void> hide_overlay_quietly() override {
    const std::lock_guard lock(mutex_);
    TAVIK_TRY_VOID(note("hide quietly"));
    shown_ = false;
    return {};
  }
  Result<void> set_content_protection(bool excluded) override {
    const std::lock_guard lock(mutex_);
    return note(fmt::format("protect {:d}", excluded));
  }

  void fail_operation(std::string call, TavikError error) {
    const std::lock_guard lock(mutex_);
    operation_failures_.insert_or_assign(std::move(call), std::move(error));
  }
  void remove_overlay() {
    const std::lock_guard lock(mutex_);
    present_ = false;
  }
  void set_area(platform::verify::ScreenArea area) {
    const std::lock_guard lock(mutex_);
    area_ = area;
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
  // With the lock held: records the call and answers its failure, if one is set.
  Result<void> note(std::string call) {
    calls_.push_back(call);
    if (failure_) return fail(*failure_);
    if (const auto found = operation_failures_.find(call); found != operation_failures_.end()) {
      return fail(found->second);
    }
    return {};
  }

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
  std::map<std::string, TavikError> operation_failures_;
  bool shown_ = false;
  bool present_ = true;
  platform::verify::ScreenArea area_{.x = 650, .y = 237, .width = 620, .height = 128};
};

}  // namespace tavik::fakes
