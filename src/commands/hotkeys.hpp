#pragma once

#include <vector>

#include "commands/services.hpp"
#include "core/settings.hpp"
#include "hotkeys/bindings.hpp"

namespace tavik::commands {

// What a press of a bound hotkey does. Toggle: hides or summons the overlay with the window settings of a
// fresh snapshot (a failure is logged as "hotkey.toggle.failed"). Kill switch: engages it, cancels the active
// turn, stops a listening run (with its "stopped" update), hides the overlay and emits "privacy:changed";
// each failure there is ignored. Runs on the main thread; never fails.
void on_hotkey(const Services& services, hotkeys::HotkeyAction action);

// Releases every shortcut, binds both hotkeys from `settings` with `services.on_hotkey` as their handler,
// and stores the bindings in the state for `get_hotkeys`. For start-up and the settings save.
std::vector<hotkeys::HotkeyBinding> bind_hotkeys(const Services& services, const HotkeySettings& settings);

}  // namespace tavik::commands
