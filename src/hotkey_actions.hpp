#pragma once

#include "desktop.hpp"
#include "hotkeys/bindings.hpp"

namespace tavik {

// What a press of a bound global hotkey does, on the main thread. The toggle hides or summons the overlay
// with the window settings of a fresh snapshot; a failure is logged as "hotkey.toggle.failed". The kill
// switch engages, cancels the running turn, stops listening, hides the overlay and tells the pages the new
// privacy status; it works while the overlay is hidden, and its steps never stop at a failure. Never fails.
void on_hotkey(const Desktop& desktop, hotkeys::HotkeyAction action);

}  // namespace tavik
