#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavik::platform {

// The window the user was working in, which screen reading reads when asked for the last active window.
class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // The title of the window that has the desktop's focus right now, as UTF-8 of at most kMaxTitleCharacters
  // characters (platform/window_title.hpp); nothing when there is no such window or it has no title.
  // Untrimmed: the caller decides what white space means.
  virtual std::optional<std::string> title() = 0;
};

// Knows no foreground window, so a remembered title is never replaced: for a program without a desktop.
std::unique_ptr<ForegroundWindow> unknown_foreground_window();

// The window the X window manager names active (_NET_ACTIVE_WINDOW on the root of the display in $DISPLAY),
// titled by its _NET_WM_NAME, else its WM_NAME. Keeps its own connection to the X server, opened on the first
// call and opened again after it was lost; while no server can be reached every title is nothing. Each call
// waits at most `answer_limit` for the server, opening the connection included: it is asked on the thread that
// draws the windows, so a server that stopped answering must not hold that thread for long, yet on a busy
// machine a server that answers can take some hundreds of milliseconds to take a new connection, and a limit
// that short would lose the window the user was in.
inline constexpr std::chrono::milliseconds kForegroundAnswerLimit{1000};
std::unique_ptr<ForegroundWindow> x11_foreground_window(
    std::chrono::milliseconds answer_limit = kForegroundAnswerLimit);

}  // namespace tavik::platform
