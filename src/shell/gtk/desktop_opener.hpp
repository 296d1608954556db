#pragma once

#include <string>

namespace tavik::shell::gtk {

// Hands an address to the desktop's default handler for its scheme and returns at once, without waiting for
// the handler to start: finding and starting it may ask the desktop's services over D-Bus (the session bus, a
// file system daemon for a scheme without a handler), and one that hangs must not hold the windows. A handler
// that cannot be started is logged as "shell.open_url.failed". The answer arrives on the thread-default main
// context of the calling thread, which must be running for the handler to start. The address must already
// have passed the scope check (url_scope.hpp).
void open_with_desktop(const std::string& url);

}  // namespace tavik::shell::gtk
