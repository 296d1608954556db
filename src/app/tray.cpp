/*
 * Describes the tray icon and its menu, hands both to the shell, and carries out the item the user
 * picks. The ids in tray_spec are the strings on_menu_event compares against, so an id changed in
 * one place must change in the other. Pause, resume and kill change the privacy state first and
 * then publish it with a fresh settings snapshot.
 */
#include "app/tray.hpp"

#include "logging/log.hpp"

namespace tavik::tray {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::tray";

void log_failure(std::string_view item_id, const Result<void>& outcome) {
  // A menu click has no caller to answer to, so a failure ends in the log; success writes nothing.
  if (!outcome) log::warn(kLogTarget, "tray.menu.failed", {{"error", outcome.error().message()}, {"id", item_id}});
}

}  // namespace

Result<shell::Icon> icon_or_error(const std::optional<shell::Icon>& icon) {
  if (!icon) return fail(TavikError::platform("the application icon is missing"));
  return *icon;
}

shell::TraySpec tray_spec(shell::Icon icon) {
  using shell::TrayItem;
  using shell::TraySeparator;
  return shell::TraySpec{
      .id = std::string(kTrayId),
      .title = "Tavik",
      .icon = std::move(icon),
      .menu = {TrayItem{"show", "Summon Tavik"}, TrayItem{"settings", "Settings\u2026"}, TraySeparator{},
               TrayItem{"pause", "Pause for 10 minutes"}, TrayItem{"resume", "Resume"},
               TrayItem{"kill", "Emergency stop"}, TraySeparator{}, TrayItem{"quit", "Quit Tavik"}},
      .middle_click_item = "show",
  };
}

Result<void> build(const Desktop& desktop) {
  // A missing icon ends the build here, before the shell is asked for a tray.
  shell::Icon icon = TAVIK_TRY(icon_or_error(desktop.shell.default_icon()));
  // The desktop outlives the tray's handler: both last until the exit path.
  return desktop.shell.create_tray(tray_spec(std::move(icon)),
                                   [desktop](std::string_view item_id) { on_menu_event(desktop, item_id); });
}

void on_menu_event(const Desktop& desktop, std::string_view item_id) {
  if (item_id == "show") {
    const Settings snapshot = desktop.state.settings_snapshot();
    log_failure(item_id,
                desktop.overlay.show(snapshot.privacy.content_protection, snapshot.appearance.remember_position));
    return;
  }
  if (item_id == "settings") {
    log_failure(item_id, desktop.overlay.open_settings());
    return;
  }
  if (item_id == "pause") {
    // The pause is set before the turn is cancelled and listening stops, so it already holds while
    // they end.
    desktop.state.privacy().pause_for(kPauseSeconds);
    (void)desktop.state.cancel_turn();
    stop_listening(desktop);
    publish_privacy_status(desktop, desktop.state.settings_snapshot());
    return;
  }
  if (item_id == "resume") {
    // One click brings the program back from a pause and from the emergency stop alike.
    desktop.state.privacy().resume();
    desktop.state.privacy().release_kill_switch();
    publish_privacy_status(desktop, desktop.state.settings_snapshot());
    return;
  }
  if (item_id == "kill") {
    desktop.state.privacy().engage_kill_switch();
    (void)desktop.state.cancel_turn();
    stop_listening(desktop);
    publish_privacy_status(desktop, desktop.state.settings_snapshot());
    // Hiding comes last, so a failed hide still leaves the kill switch engaged and the status
    // published.
    log_failure(item_id, desktop.overlay.hide());
    return;
  }
  if (item_id == "quit") {
    (void)desktop.state.cancel_turn();
    desktop.shell.quit(0);
    return;
  }
  // Reached only by an id that matches no branch above.
  log::debug(kLogTarget, "tray.menu.unhandled", {{"id", item_id}});
}

}  // namespace tavik::tray
