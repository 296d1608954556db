/*
 * Opens a separate connection to the X server, grabs one key combination on the root window and
 * keeps the connection open, because the server releases a client's grabs when it disconnects.
 */
#include "support/x11_key_grab.hpp"

#include <X11/Xlib.h>

namespace tavik::test {

struct X11KeyGrab::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

X11KeyGrab::X11KeyGrab(const std::string& display, const std::string& keysym) {
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(display.c_str());
  // connection_ stays null, so holding() answers false.
  if (connection->display == nullptr) return;
  const KeyCode code = XKeysymToKeycode(connection->display, XStringToKeysym(keysym.c_str()));
  XGrabKey(connection->display, code, ControlMask | Mod1Mask, DefaultRootWindow(connection->display), True,
           GrabModeAsync, GrabModeAsync);
  // Waits until the server has handled the grab, which Xlib may otherwise still be buffering.
  XSync(connection->display, False);
  connection_ = std::move(connection);
}

// Defined here, where Connection is complete, as unique_ptr needs to delete it.
X11KeyGrab::~X11KeyGrab() = default;

}  // namespace tavik::test
