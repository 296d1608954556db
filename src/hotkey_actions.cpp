#include "hotkey_actions.hpp"

#include "logging/log.hpp"

namespace tavik {

void on_hotkey(const Desktop& desktop, hotkeys::HotkeyAction action) {
  const Settings snapshot = desktop.state.settings_snapshot();
  if (action == hotkeys::HotkeyAction::ToggleOverlay) {
    const auto toggled =
        desktop.overlay.toggle(snapshot.privacy.content_protection, snapshot.appearance.remember_position);
    if (!toggled) log::warn("tavik_lib", "hotkey.toggle.failed", {{"error", toggled.error().message()}});
    return;
  }
  // The emergency stop only ever engages; releasing it is left to the settings window and the tray.
  desktop.state.privacy().engage_kill_switch();
  (void)desktop.state.cancel_turn();
  stop_listening(desktop);
  (void)desktop.overlay.hide();
  publish_privacy_status(desktop, snapshot);
}

}  // namespace tavik
