#include "app/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"

namespace tavik {
namespace {

constexpr std::string_view kOverlayTarget = "tavik_lib::overlay";
constexpr std::string_view kPlatformTarget = "tavik_lib::platform";

// The shell's own text of a failure, without the product's prefix, for errors that quote it.
std::string shell_text(const TavikError& error) {
  if (const auto* platform = std::get_if<errors::Platform>(&error.value())) return platform->text;
  return error.message();
}

std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

TavikError missing(std::string_view what) {
  return TavikError::platform(fmt::format("the {} window is missing", what));
}

// Runs `work` on the shell's main thread and waits for its answer, at most `limit`: a main thread that is
// busy or gone must not hold a command's task for ever. Not for the main thread itself.
template <typename T>
Result<T> on_main_thread(shell::Shell& shell, std::chrono::milliseconds limit, std::function<Result<T>()> work) {
  struct Outcome {
    std::mutex mutex;  // guards result
    std::condition_variable done;
    std::optional<Result<T>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  shell.post([outcome, work = std::move(work)] {
    Result<T> result = work();
    const std::scoped_lock lock(outcome->mutex);
    outcome->result.emplace(std::move(result));
    outcome->done.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, limit, [&] { return outcome->result.has_value(); })) {
    return fail(TavikError::platform("the window shell did not answer in time"));
  }
  return std::move(*outcome->result);
}

}  // namespace

namespace platform {

Result<void> set_content_protection(shell::Shell& shell, std::string_view label, bool excluded) {
  if (auto set = shell.set_content_protection(label, excluded); !set) {
    return fail(TavikError::platform("could not set content protection: " + shell_text(set.error())));
  }
  log::debug(kPlatformTarget, "platform.content_protection.applied", {{"enabled", excluded}});
  return {};
}

Result<void> apply_window_policy(shell::Shell& shell, std::string_view label, bool content_protection) {
  TAVIK_TRY_VOID(shell.set_always_on_top(label, true));
  if (auto skipped = shell.set_skip_taskbar(label, true); !skipped) {
    return fail(TavikError::platform("could not update taskbar visibility: " + shell_text(skipped.error())));
  }
  return set_content_protection(shell, label, content_protection);
}

}  // namespace platform

namespace overlay {

using shell::kOverlayLabel;
using shell::kSettingsLabel;

shell::PhysicalPosition placement(const shell::Monitor& monitor, shell::PhysicalSize outer) {
  // Signed, so an overlay wider than the monitor gives a negative margin, which is dropped.
  const std::int64_t margin =
      (static_cast<std::int64_t>(monitor.size.width) - static_cast<std::int64_t>(outer.width)) / 2;
  const auto down = static_cast<std::int64_t>(std::trunc(static_cast<double>(monitor.size.height) * 0.22));
  return {saturate(static_cast<std::int64_t>(monitor.position.x) + std::max<std::int64_t>(0, margin)),
          saturate(static_cast<std::int64_t>(monitor.position.y) + down)};
}

shell::LogicalSize resized_size(double height, const ResizeFacts& facts) {
  const double most = facts.monitor ? facts.monitor->size.height / facts.monitor->scale_factor * 0.8 : 800.0;
  const double width = facts.inner_size ? facts.inner_size->width / facts.scale_factor.value_or(1.0) : 720.0;
  // Raised first and lowered last, so on a monitor too low for both bounds the monitor's wins.
  return {width, std::min(std::max(height, 120.0), most)};
}

OverlayWindows::OverlayWindows(shell::Shell& shell, platform::ForegroundWindow& foreground, AppState& state)
    : shell_(shell), foreground_(foreground), state_(state) {}

Result<void> OverlayWindows::place() {
  std::optional<shell::Monitor> monitor;
  if (const auto under_pointer = shell_.monitor_under_pointer(); under_pointer) monitor = *under_pointer;
  if (!monitor) {
    if (const auto current = shell_.current_monitor(kOverlayLabel); current) monitor = *current;
  }
  if (!monitor) {
    monitor = TAVIK_TRY(shell_.primary_monitor());
    if (!monitor) return fail(TavikError::platform("no display was detected"));
  }
  const shell::PhysicalSize outer = TAVIK_TRY(shell_.outer_size(kOverlayLabel));
  return shell_.set_position(kOverlayLabel, placement(*monitor, outer));
}

Result<void> OverlayWindows::show(bool content_protection, bool remember_position) {
  if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));

  if (const auto title = foreground_.title()) {
    const std::string_view trimmed = text::trim_white_space(*title);
    if (!trimmed.empty()) state_.set_last_active_title(std::string(trimmed));
  }
  if (!remember_position) {
    if (auto placed = place(); !placed) {
      log::warn(kOverlayTarget, "overlay.position.failed", {{"error", placed.error().message()}});
    }
  }
  TAVIK_TRY_VOID(platform::apply_window_policy(shell_, kOverlayLabel, content_protection));
  TAVIK_TRY_VOID(shell_.show(kOverlayLabel));
  TAVIK_TRY_VOID(shell_.focus(kOverlayLabel));
  return shell_.emit(kShownEvent, "null");
}

Result<void> OverlayWindows::hide() {
  if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
  TAVIK_TRY_VOID(shell_.hide(kOverlayLabel));
  return shell_.emit(kHiddenEvent, "null");
}

Result<bool> OverlayWindows::toggle(bool content_protection, bool remember_position) {
  if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
  // A visibility the shell cannot report counts as hidden: summoning is the useful answer to the key.
  if (shell_.is_visible(kOverlayLabel).value_or(false)) {
    TAVIK_TRY_VOID(hide());
    return false;
  }
  TAVIK_TRY_VOID(show(content_protection, remember_position));
  return true;
}

Result<void> OverlayWindows::open_settings() {
  if (!shell_.has_window(kSettingsLabel)) return fail(missing("settings"));
  TAVIK_TRY_VOID(shell_.show(kSettingsLabel));
  (void)shell_.unminimize(kSettingsLabel);  // still shown and focused when it cannot be restored
  TAVIK_TRY_VOID(shell_.focus(kSettingsLabel));
  log::info(kOverlayTarget, "settings.window.shown");
  return {};
}

Result<void> OverlayWindows::resize(double height) {
  if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
  ResizeFacts facts;
  if (const auto monitor = shell_.current_monitor(kOverlayLabel); monitor) facts.monitor = *monitor;
  if (const auto scale = shell_.scale_factor(kOverlayLabel); scale) facts.scale_factor = *scale;
  if (const auto inner = shell_.inner_size(kOverlayLabel); inner) facts.inner_size = *inner;
  return shell_.set_inner_size(kOverlayLabel, resized_size(height, facts));
}

Result<void> OverlayWindows::apply_window_policy(bool content_protection) {
  if (!shell_.has_window(kOverlayLabel)) return {};
  return platform::apply_window_policy(shell_, kOverlayLabel, content_protection);
}

Result<void> OverlayWindows::set_opacity(double opacity) {
  if (!shell_.has_window(kOverlayLabel)) return {};
  return shell_.set_opacity(kOverlayLabel, opacity);
}

bool OverlayWindows::has_overlay() {
  return on_main_thread<bool>(shell_, kMainThreadLimit,
                              [this]() -> Result<bool> { return shell_.has_window(kOverlayLabel); })
      .value_or(false);
}

Result<bool> OverlayWindows::overlay_visible() {
  return on_main_thread<bool>(shell_, kMainThreadLimit, [this]() -> Result<bool> {
    if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
    return shell_.is_visible(kOverlayLabel);
  });
}

Result<platform::verify::ScreenArea> OverlayWindows::overlay_area() {
  return on_main_thread<platform::verify::ScreenArea>(
      shell_, kMainThreadLimit, [this]() -> Result<platform::verify::ScreenArea> {
        if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
        const shell::PhysicalPosition position = TAVIK_TRY(shell_.outer_position(kOverlayLabel));
        const shell::PhysicalSize size = TAVIK_TRY(shell_.outer_size(kOverlayLabel));
        return platform::verify::ScreenArea{
            .x = position.x, .y = position.y, .width = size.width, .height = size.height};
      });
}

Result<void> OverlayWindows::show_overlay_as_is() {
  return on_main_thread<void>(shell_, kMainThreadLimit, [this]() -> Result<void> {
    if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
    return shell_.show(kOverlayLabel);
  });
}

Result<void> OverlayWindows::hide_overlay_quietly() {
  return on_main_thread<void>(shell_, kMainThreadLimit, [this]() -> Result<void> {
    if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
    return shell_.hide(kOverlayLabel);
  });
}

Result<void> OverlayWindows::set_content_protection(bool excluded) {
  return on_main_thread<void>(shell_, kMainThreadLimit, [this, excluded]() -> Result<void> {
    if (!shell_.has_window(kOverlayLabel)) return fail(missing("overlay"));
    return platform::set_content_protection(shell_, kOverlayLabel, excluded);
  });
}

}  // namespace overlay
}  // namespace tavik
