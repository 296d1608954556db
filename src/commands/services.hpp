#pragma once

#include <memory>
#include <string_view>

#include "agent/screen_reader.hpp"
#include "audio/listener.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "hotkeys/bindings.hpp"
#include "hotkeys/global_shortcuts.hpp"
#include "platform/capture_kit.hpp"
#include "platform/protection_check.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavik::commands {

inline constexpr std::string_view kPlatformName = "linux";
// Sent with the capabilities' JSON (as in `app_info`) when they change while the program runs.
inline constexpr std::string_view kCapabilitiesChangedEvent = "capabilities:changed";

// The few window operations the commands and the hotkey handler need. The application layer implements it
// on the window shell; every failure is a platform error.
class OverlayControl {
 public:
  virtual ~OverlayControl() = default;
  // Hides the overlay, then emits "overlay:hidden".
  virtual Result<void> hide() = 0;
  // Hides the overlay when it is visible, else summons it; answers true when it is now shown.
  virtual Result<bool> toggle(bool content_protection, bool remember_position) = 0;
  // Shows, restores and focuses the settings window.
  virtual Result<void> open_settings() = 0;
  // Gives the overlay the height its page asks for (logical pixels), within the window's bounds.
  virtual Result<void> resize(double height) = 0;
  // Keeps the overlay on top, off the taskbar, and in or out of screen captures. Succeeds without doing
  // anything when there is no overlay window.
  virtual Result<void> apply_window_policy(bool content_protection) = 0;
  // Has the compositing manager draw the overlay at this opacity (the appearance setting, 0.35 to 1); where
  // none runs the overlay shows opaque. Succeeds without doing anything when there is no overlay window.
  virtual Result<void> set_opacity(double opacity) = 0;
  // Draws what the desktop draws for both windows (the menus of drop-down lists) in the theme's variant:
  // dark, light, or the desktop's own for "system".
  virtual Result<void> apply_theme(Theme theme) = 0;

  // The capture self-test's plain window operations: no placement, focus, policy or event. Each fails with
  // "the overlay window is missing" when there is no overlay, and with a platform error when the window
  // shell does not answer in time.
  virtual bool has_overlay() = 0;
  virtual Result<bool> overlay_visible() = 0;
  // Where the overlay stands on the virtual screen, frame included.
  virtual Result<platform::verify::ScreenArea> overlay_area() = 0;
  virtual Result<void> show_overlay_as_is() = 0;
  virtual Result<void> hide_overlay_quietly() = 0;
  virtual Result<void> set_content_protection(bool excluded) = 0;
};

// Everything the command bodies and the hotkey handler reach besides their arguments. A copy refers to the
// same state; tasks may hold one because the state joins its tasks before it goes away.
struct Services {
  AppState& state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<OverlayControl> overlay;
  hotkeys::GlobalShortcuts& shortcuts;
  // What the desktop can do for the overlay, as the shell reports it: answered by `app_info` and folded into
  // the privacy status, so no screen claims a protection the machine cannot give. Kept current by the
  // dispatcher's `capabilities_changed` (a compositing manager that starts or stops).
  shell::Capabilities capabilities;
  // What a press of a bound hotkey runs; set by the dispatcher that owns these services.
  hotkeys::ActionHandler on_hotkey;
  // Reads a window's text for a question that asks for the screen.
  std::shared_ptr<agent::ScreenReader> screen = std::make_shared<agent::UnavailableScreenReader>();
  // The display's windows and pixels, for the window list; none where there is no display to read.
  std::shared_ptr<platform::CaptureKit> capture;
  // The machine's sound, for listening runs and the device list; without a backend there is no device.
  audio::listener::CaptureSetup audio;
};

}  // namespace tavik::commands
