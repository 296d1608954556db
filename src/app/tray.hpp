#pragma once

#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "app/desktop.hpp"
#include "shell/shell.hpp"

namespace tavik::tray {

inline constexpr std::string_view kTrayId = "tavik-tray";
inline constexpr std::uint64_t kPauseSeconds = 600;  // the ten minutes the menu item names

// A copy of the application's default window icon, or the platform error "the application icon is missing".
Result<shell::Icon> icon_or_error(const std::optional<shell::Icon>& icon);

// The notification-area icon: "Tavik" on hover and the menu Summon Tavik, Settings…, Pause for 10 minutes,
// Resume, Emergency stop, Quit Tavik. The indicator protocol gives no left click (it opens the menu); a
// middle click summons the overlay.
shell::TraySpec tray_spec(shell::Icon icon);

// Builds the tray icon with its menu on the shell; chosen items go to on_menu_event. The first failure is
// answered as a platform error.
Result<void> build(const Desktop& desktop);

// One chosen menu item, on the main thread. Never fails: failures are logged as "tray.menu.failed".
// "quit" cancels the running turn and asks the shell to end the program with exit code 0.
void on_menu_event(const Desktop& desktop, std::string_view item_id);

}  // namespace tavik::tray
