/*
 * Maps a window's label and event to at most one hide call on the shell.
 */
#include "app/window_events.hpp"

namespace tavik {

void on_window_event(shell::Shell& shell, const AppState& state, std::string_view label, shell::WindowEvent event) {
  const bool own_window = label == shell::kOverlayLabel || label == shell::kSettingsLabel;
  if (event == shell::WindowEvent::CloseRequested) {
    if (own_window) (void)shell.hide(label);
    return;
  }
  // The settings snapshot is taken last, only when the overlay has lost focus.
  if (event == shell::WindowEvent::FocusLost && label == shell::kOverlayLabel &&
      state.settings_snapshot().general.hide_on_blur) {
    (void)shell.hide(label);
  }
}

}  // namespace tavik
