#include "app/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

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

// Between the overlay and the settings window beside it.
constexpr std::int64_t kSettingsGap = 12;
// The tallest the overlay's page makes its panel (logical pixels). The overlay grows downwards as an answer
// arrives, so the settings window keeps clear of all the room it may grow into, not only of where it ends now.
constexpr double kTallestPanel = 620;
// A window the window manager has not framed yet reports its size without the frame; the frame it is about
// to get (a title bar and borders) is taken as this much.
constexpr shell::PhysicalSize kUnframedAllowance{8, 40};

// A rectangle as its four edges, in a range where no sum overflows.
struct Edges {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

Edges edges_of(const overlay::ScreenRect& rect) {
  return {rect.x, rect.y, std::int64_t{rect.x} + rect.width, std::int64_t{rect.y} + rect.height};
}

std::int64_t overlap_area(const Edges& a, const Edges& b) {
  const std::int64_t across = std::min(a.right, b.right) - std::max(a.left, b.left);
  const std::int64_t down = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return across > 0 && down > 0 ? across * down : 0;
}

overlay::ScreenRect rect_of(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  const auto length = [](std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  return {saturate(x), saturate(y), length(width), length(height)};
}

// The settings window on each side of the overlay's panel in turn, sized to the room there; the first that
// the panel does not cover, else the one it covers least (the earlier side on a tie), with that overlap.
std::pair<overlay::ScreenRect, std::int64_t> beside(const Edges& panel, shell::PhysicalSize wanted,
                                                    shell::PhysicalSize least, const Edges& area) {
  // As much as the room holds, never more than wanted nor less than the least.
  const auto fit = [](std::int64_t want, std::int64_t smallest, std::int64_t room) {
    return std::max(smallest, std::min(want, room));
  };
  // The start of a span of `length` as near `preferred` as the area allows; at `low` when it is too long.
  const auto within = [](std::int64_t preferred, std::int64_t length, std::int64_t low, std::int64_t high) {
    return std::max(low, std::min(preferred, high - length));
  };
  const std::int64_t area_width = area.right - area.left;
  const std::int64_t area_height = area.bottom - area.top;
  const std::int64_t middle = panel.left + (panel.right - panel.left) / 2;

  std::optional<std::pair<overlay::ScreenRect, std::int64_t>> best;
  for (int side = 0; side < 4; ++side) {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (side == 0 || side == 3) {  // below, above: centred on the overlay
      const std::int64_t room =
          side == 0 ? area.bottom - (panel.bottom + kSettingsGap) : panel.top - kSettingsGap - area.top;
      height = fit(wanted.height, least.height, room);
      width = fit(wanted.width, least.width, area_width);
      x = within(middle - width / 2, width, area.left, area.right);
      y = within(side == 0 ? panel.bottom + kSettingsGap : panel.top - kSettingsGap - height, height, area.top,
                 area.bottom);
    } else {  // right, left: level with the overlay's top
      const std::int64_t room =
          side == 1 ? area.right - (panel.right + kSettingsGap) : panel.left - kSettingsGap - area.left;
      width = fit(wanted.width, least.width, room);
      height = fit(wanted.height, least.height, area_height);
      x = within(side == 1 ? panel.right + kSettingsGap : panel.left - kSettingsGap - width, width, area.left,
                 area.right);
      y = within(panel.top, height, area.top, area.bottom);
    }
    const std::int64_t covered = overlap_area(panel, Edges{x, y, x + width, y + height});
    if (!best || covered < best->second) best.emplace(rect_of(x, y, width, height), covered);
    if (covered == 0) break;
  }
  return *best;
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

SettingsLayout settings_placement(const ScreenRect& overlay, shell::PhysicalSize wanted, shell::PhysicalSize least,
                                  const ScreenRect& work_area, bool overlay_may_move) {
  const Edges area = edges_of(work_area);
  const Edges where = edges_of(overlay);
  const auto [settings, covered] = beside(where, wanted, least, area);
  if (covered == 0 || !overlay_may_move) return {settings, std::nullopt};

  const std::int64_t width = where.right - where.left;
  const std::int64_t height = where.bottom - where.top;
  // Steps that keep the overlay on the work area: up, or to the left, each time as far as the two windows
  // then stand centred together, and no further than the work area's edge.
  const auto pair_start = [](std::int64_t low, std::int64_t high, std::int64_t first, std::int64_t second) {
    return low + std::max<std::int64_t>(0, (high - low - (first + kSettingsGap + second)) / 2);
  };
  const std::int64_t across = std::max(area.left, std::min(where.left, area.right - width));
  const std::int64_t down = std::max(area.top, std::min(where.top, area.bottom - height));
  const std::int64_t top = pair_start(area.top, area.bottom, height, wanted.height);
  const std::int64_t left = pair_start(area.left, area.right, width, wanted.width);
  for (const Edges moved :
       {Edges{across, top, across + width, top + height}, Edges{left, down, left + width, down + height}}) {
    const auto [beside_moved, still_covered] = beside(moved, wanted, least, area);
    if (still_covered == 0) return {beside_moved, shell::PhysicalPosition{saturate(moved.left), saturate(moved.top)}};
  }
  return {settings, std::nullopt};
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

Result<void> OverlayWindows::place_settings() {
  // Only a shown overlay covers anything.
  if (!shell_.has_window(kOverlayLabel) || !shell_.is_visible(kOverlayLabel).value_or(false)) return {};
  const std::optional<shell::Monitor> monitor = TAVIK_TRY(shell_.current_monitor(kOverlayLabel));
  if (!monitor) return {};
  const shell::PhysicalPosition overlay_at = TAVIK_TRY(shell_.outer_position(kOverlayLabel));
  const shell::PhysicalSize overlay_size = TAVIK_TRY(shell_.outer_size(kOverlayLabel));
  const double scale = monitor->scale_factor;
  // As tall as resize() may yet make it: the page's tallest panel, within resized_size's bounds.
  const auto tallest =
      static_cast<std::uint32_t>(resized_size(kTallestPanel, ResizeFacts{.monitor = monitor}).height * scale);
  const ScreenRect overlay{overlay_at.x, overlay_at.y, overlay_size.width, std::max(overlay_size.height, tallest)};

  const shell::PhysicalSize outer = TAVIK_TRY(shell_.outer_size(kSettingsLabel));
  const shell::PhysicalSize inner = TAVIK_TRY(shell_.inner_size(kSettingsLabel));
  const bool shown = shell_.is_visible(kSettingsLabel).value_or(false);
  if (shown) {
    // A window the user has already put clear of the overlay (as far as it may grow) stays where they put it.
    const shell::PhysicalPosition at = TAVIK_TRY(shell_.outer_position(kSettingsLabel));
    if (overlap_area(edges_of(overlay), edges_of(ScreenRect{at.x, at.y, outer.width, outer.height})) == 0) return {};
  }
  const bool framed = outer.width > inner.width || outer.height > inner.height;
  const shell::PhysicalSize frame =
      framed ? shell::PhysicalSize{outer.width - inner.width, outer.height - inner.height} : kUnframedAllowance;

  // The size it opens at, larger when the user made it so; never smaller than the shell lets it be.
  const shell::WindowDefinition& definition = *shell::find_window_definition(kSettingsLabel);
  const auto physical = [&](double logical, std::uint32_t extra) {
    return static_cast<std::uint32_t>(std::lround(logical * scale)) + extra;
  };
  const shell::PhysicalSize wanted{std::max(inner.width + frame.width, physical(definition.width, frame.width)),
                                   std::max(inner.height + frame.height, physical(definition.height, frame.height))};
  const shell::PhysicalSize least{physical(definition.min_width, frame.width),
                                  physical(definition.min_height, frame.height)};
  const ScreenRect work_area{monitor->work_area_position.x, monitor->work_area_position.y,
                             monitor->work_area_size.width, monitor->work_area_size.height};
  const bool overlay_may_move = !state_.settings_snapshot().appearance.remember_position;

  const SettingsLayout layout = settings_placement(overlay, wanted, least, work_area, overlay_may_move);
  if (layout.overlay) TAVIK_TRY_VOID(shell_.set_position(kOverlayLabel, *layout.overlay));
  const shell::PhysicalSize inner_wanted{layout.settings.width - std::min(layout.settings.width, frame.width),
                                         layout.settings.height - std::min(layout.settings.height, frame.height)};
  if (inner_wanted != inner) TAVIK_TRY_VOID(shell_.set_inner_size(kSettingsLabel, inner_wanted));
  return shell_.set_position(kSettingsLabel, shell::PhysicalPosition{layout.settings.x, layout.settings.y});
}

Result<void> OverlayWindows::open_settings() {
  if (!shell_.has_window(kSettingsLabel)) return fail(missing("settings"));
  if (auto placed = place_settings(); !placed) {
    log::warn(kOverlayTarget, "settings.position.failed", {{"error", placed.error().message()}});
  }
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

Result<void> OverlayWindows::apply_theme(Theme theme) {
  switch (theme) {
    case Theme::Dark: return shell_.set_color_scheme(shell::ColorScheme::Dark);
    case Theme::Light: return shell_.set_color_scheme(shell::ColorScheme::Light);
    case Theme::System: break;
  }
  return shell_.set_color_scheme(shell::ColorScheme::Desktop);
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
