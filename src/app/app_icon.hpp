#pragma once

#include "shell/shell.hpp"

namespace tavik {

// The program's default window icon, also the tray's: a light skull on a near-black square with rounded,
// transparent corners, 32 x 32 pixels of 8-bit RGBA.
shell::Icon default_window_icon();

}  // namespace tavik
