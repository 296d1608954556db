/*
 * Holds the fixed table of the program's windows and serves it whole or by label.
 */
#include "shell/windows.hpp"

namespace tavik::shell {
namespace {

// The table has static storage, so the span and the pointers handed out stay valid for the whole
// run. A field left out takes the default in WindowDefinition: the settings window gets
// caret_rests false that way.
constexpr WindowDefinition kWindows[] = {
    {.label = kOverlayLabel,
     .title = "Tavik",
     .width = 620,
     .height = 128,
     .min_width = 420,
     .min_height = 116,
     .decorated = false,
     .transparent = true,
     .always_on_top = true,
     .skip_taskbar = true,
     .focus_on_show = false,
     .caret_rests = true},
    {.label = kSettingsLabel,
     .title = "Tavik Settings",
     .width = 940,
     .height = 700,
     .min_width = 720,
     .min_height = 520,
     .decorated = true,
     .transparent = false,
     .always_on_top = false,
     .skip_taskbar = false,
     .focus_on_show = true},
};

}  // namespace

std::span<const WindowDefinition> window_definitions() { return kWindows; }

const WindowDefinition* find_window_definition(std::string_view label) {
  for (const auto& definition : kWindows) {
    if (definition.label == label) return &definition;
  }
  return nullptr;
}

}  // namespace tavik::shell
