#pragma once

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

}  // namespace tavik::platform
