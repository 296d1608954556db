#pragma once

#include <memory>
#include <string>

namespace tavik::test {

// Another X client holding a global key grab, as a program that owns a shortcut would. Kept apart from the
// tests because Xlib's macros clash with GoogleTest's names.
class X11KeyGrab {
 public:
  // Grabs the key (a keysym name such as "j") with Control and Alt on the display's root window.
  X11KeyGrab(const std::string& display, const std::string& keysym);
  ~X11KeyGrab();
  X11KeyGrab(const X11KeyGrab&) = delete;
  X11KeyGrab& operator=(const X11KeyGrab&) = delete;

  bool holding() const { return connection_ != nullptr; }

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavik::test
