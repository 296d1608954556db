#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavik {

// The program's windows live until it exits: a close request hides the window instead. The overlay also
// hides when it loses the keyboard focus while `general.hide_on_blur` is on; that hide tells the pages
// nothing. Every other event is ignored, and a failed hide is dropped. On the main thread.
void on_window_event(shell::Shell& shell, const AppState& state, std::string_view label, shell::WindowEvent event);

}  // namespace tavik
