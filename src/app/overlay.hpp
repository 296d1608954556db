#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/services.hpp"
#include "core/result.hpp"
#include "platform/foreground_window.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavik {
namespace platform {

// The overlay's place among the desktop's windows: above all others, without a taskbar entry, and kept out
// of screen captures or not. Stops at the first step that fails.
Result<void> apply_window_policy(shell::Shell& shell, std::string_view label, bool content_protection);

// Sets or clears the window's exclusion from screen capture. On X11 the shell accepts it and changes
// nothing (the capability says so); it never makes summoning fail there.
Result<void> set_content_protection(shell::Shell& shell, std::string_view label, bool excluded);

}  // namespace platform

namespace overlay {

inline constexpr std::string_view kShownEvent = "overlay:shown";
inline constexpr std::string_view kHiddenEvent = "overlay:hidden";

// Where a summoned overlay of this outer size stands on the monitor: centred across (at the left edge when
// it is wider than the monitor) and 22% of the monitor's height down from its top. Physical pixels; the
// arithmetic is 64-bit and the result saturates at the ends of the 32-bit range.
shell::PhysicalPosition placement(const shell::Monitor& monitor, shell::PhysicalSize outer);

// A window's outer rectangle, or a monitor's work area, in physical pixels of the virtual desktop.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Where the settings window opens while the overlay, always on top, is shown, and where the overlay steps to
// when it must make room.
struct SettingsLayout {
  ScreenRect settings;
  std::optional<shell::PhysicalPosition> overlay;  // none: the overlay stays where it is
  friend bool operator==(const SettingsLayout&, const SettingsLayout&) = default;
};

// The settings window goes below the overlay, else right of it, else left of it, else above it, a small gap
// apart and within the work area of the overlay's monitor; it may be made smaller than `wanted`, never than
// `least`, to fit the room it gets. When no side has room and the overlay may move, the overlay steps up,
// else to the left, where that makes room below or right of it, the two windows then centred together on
// that axis. Otherwise the settings window goes where the overlay covers least of it. Physical pixels; outer
// sizes.
SettingsLayout settings_placement(const ScreenRect& overlay, shell::PhysicalSize wanted, shell::PhysicalSize least,
                                  const ScreenRect& work_area, bool overlay_may_move);

// What the resize knows about the overlay; each part is absent when the shell could not answer.
struct ResizeFacts {
  std::optional<shell::Monitor> monitor;  // the monitor the overlay is on
  std::optional<shell::PhysicalSize> inner_size;
  std::optional<double> scale_factor;
};

// The logical inner size the overlay takes when its page asks for `height` logical pixels: the width it
// has, the height raised to 120 and then held to 80% of the monitor's logical height (800 without a
// monitor). On a monitor too low for both bounds, the monitor's bound wins.
shell::LogicalSize resized_size(double height, const ResizeFacts& facts);

// The back end's operations on its two windows, also the commands' window control. Every failure is a
// platform error; the texts the shell answers are passed on.
class OverlayWindows final : public commands::OverlayControl {
 public:
  OverlayWindows(shell::Shell& shell, platform::ForegroundWindow& foreground, AppState& state);

  // Summons the overlay: remembers the foreground window's title, places the overlay on the monitor under
  // the pointer (unless `remember_position`), applies the window policy, shows and focuses it, and emits
  // "overlay:shown". A failed placement is logged and summoning goes on.
  Result<void> show(bool content_protection, bool remember_position);
  // Hides the overlay, then emits "overlay:hidden".
  Result<void> hide() override;
  // Hides the overlay when the shell reports it visible, else summons it; answers whether it is now shown.
  Result<bool> toggle(bool content_protection, bool remember_position) override;
  // Shows, restores and focuses the settings window, first moving it clear of a shown overlay that would
  // cover it, now or once it has grown to its tallest (settings_placement). A failed placement is logged
  // and the window opens where it was.
  Result<void> open_settings() override;
  // Sets the overlay's height to what its page asks for, within the bounds of resized_size.
  Result<void> resize(double height) override;
  // The overlay's window policy; succeeds without doing anything when there is no overlay window.
  Result<void> apply_window_policy(bool content_protection) override;
  // The whole overlay's opacity, applied by the compositing manager; succeeds without doing anything when
  // there is no overlay window.
  Result<void> set_opacity(double opacity) override;
  Result<void> apply_theme(Theme theme) override;

  // The self-test's operations. Each is carried out on the shell's main thread; the caller, never the main
  // thread itself, waits at most `kMainThreadLimit` for it.
  bool has_overlay() override;
  Result<bool> overlay_visible() override;
  Result<platform::verify::ScreenArea> overlay_area() override;
  Result<void> show_overlay_as_is() override;
  Result<void> hide_overlay_quietly() override;
  Result<void> set_content_protection(bool excluded) override;

  static constexpr std::chrono::seconds kMainThreadLimit{5};

 private:
  Result<void> place();
  Result<void> place_settings();

  shell::Shell& shell_;
  platform::ForegroundWindow& foreground_;
  AppState& state_;
};

}  // namespace overlay
}  // namespace tavik
