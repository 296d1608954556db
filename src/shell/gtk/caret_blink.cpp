#include "shell/gtk/caret_blink.hpp"

namespace tavik::shell::gtk {

CaretBlink::CaretBlink(GtkSettings* settings) : settings_(settings) {
  gboolean blinks = FALSE;
  gint timeout = 0;
  g_object_get(settings_, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout, nullptr);
  desktop_blinks_ = blinks != FALSE && timeout > 0;
  timeout_seconds_ = timeout > 0 ? static_cast<guint>(timeout) : 0;
  restart();
}

CaretBlink::~CaretBlink() {
  if (timer_ != 0) g_source_remove(timer_);
  if (desktop_blinks_) set_blinking(true);
}

void CaretBlink::restart() {
  if (!desktop_blinks_) return;
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = g_timeout_add_seconds(timeout_seconds_, &CaretBlink::on_timeout, this);
  set_blinking(true);
}

gboolean CaretBlink::on_timeout(gpointer data) {
  auto& self = *static_cast<CaretBlink*>(data);
  self.timer_ = 0;
  self.set_blinking(false);
  return G_SOURCE_REMOVE;
}

void CaretBlink::set_blinking(bool blinking) {
  gboolean now = FALSE;
  g_object_get(settings_, "gtk-cursor-blink", &now, nullptr);
  // The web processes follow every change of the setting: set it only when it changes.
  if ((now != FALSE) != blinking) g_object_set(settings_, "gtk-cursor-blink", blinking ? TRUE : FALSE, nullptr);
}

}  // namespace tavik::shell::gtk
