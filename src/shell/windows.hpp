#pragma once

#include <span>
#include <string_view>

namespace tavik::shell {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kSettingsLabel = "settings";

// How the shell creates one of the program's windows. Sizes are logical pixels. Every window is created
// hidden, centred, resizable, with its page loading, and is never destroyed while the program runs.
struct WindowDefinition {
  std::string_view label;
  std::string_view title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_show = true;  // takes the keyboard focus when the window manager maps it
  // The text caret comes to rest (stops blinking) once the desktop's blink timeout passes without input, as
  // in GTK's own fields. Coming to rest takes the focus off the page's field for two frames: only for a page
  // whose fields keep nothing on a blur.
  bool caret_rests = false;
};

// The overlay, then the settings window. The titles matter beyond the title bar: screen reading treats
// windows titled "Tavik" and "Tavik Settings" as the program's own.
std::span<const WindowDefinition> window_definitions();

// The definition with exactly this label, or null.
const WindowDefinition* find_window_definition(std::string_view label);

}  // namespace tavik::shell
