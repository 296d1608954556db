#pragma once

#include <string>
#include <string_view>

namespace tavik::logging {

// The target a GLib log domain logs under: lower case, '-' read as a path separator, anything but letters,
// digits and '_' as '_'. "Gtk" -> "gtk", "GLib-GObject" -> "glib::gobject"; no domain -> "glib".
std::string glib_target(std::string_view domain);

// Routes the messages of GLib and the libraries on it (GTK, GDK, WebKit) into `log::enabled`/`log::write`
// as the event "glib.message" with the field `message`, under `glib_target(domain)`. GLib takes one
// writer per process: call this once.
void forward_glib_messages();

}  // namespace tavik::logging
