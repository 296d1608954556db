#include "shell/gtk/caret_blink.hpp"

#include <algorithm>
#include <utility>

namespace tavik::shell::gtk {

CaretBlink::CaretBlink(GtkSettings* settings, std::function<void()> rested)
    : settings_(settings), rested_(std::move(rested)) {
  gboolean blinks = TRUE;
  gint timeout_seconds = 10;
  g_object_get(settings_, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout_seconds, nullptr);
  desktop_blinks_ = blinks != FALSE;
  timeout_us_ = std::max<gint64>(timeout_seconds, 1) * G_USEC_PER_SEC;
  if (!desktop_blinks_) {
    // Still from the start, by the slow blink: switched off, the caret would wake at every frame.
    g_object_set(settings_, "gtk-cursor-blink", TRUE, nullptr);
    hold_still();
  }
}

CaretBlink::~CaretBlink() {
  if (timer_ != 0) g_source_remove(timer_);
  if (!desktop_blinks_) gtk_settings_reset_property(settings_, "gtk-cursor-blink");
  if (resting_) gtk_settings_reset_property(settings_, "gtk-cursor-blink-time");
}

void CaretBlink::input(bool may_rest) {
  if (!desktop_blinks_) return;
  last_input_us_ = g_get_monotonic_time();
  may_rest_ = may_rest;
  if (resting_) {
    resting_ = false;
    // Handed back rather than set, so the caret follows the desktop should its blink time change meanwhile.
    gtk_settings_reset_property(settings_, "gtk-cursor-blink-time");
  }
  if (timer_ == 0) arm(static_cast<guint>(timeout_us_ / 1000));
}

void CaretBlink::arm(guint milliseconds) { timer_ = g_timeout_add(milliseconds, &CaretBlink::on_timeout, this); }

gboolean CaretBlink::on_timeout(gpointer data) {
  auto& self = *static_cast<CaretBlink*>(data);
  self.timer_ = 0;
  // One timer for a run of inputs: it waits out what is left of the timeout after the last one.
  const gint64 left = self.last_input_us_ + self.timeout_us_ - g_get_monotonic_time();
  if (left > 0) {
    self.arm(static_cast<guint>((left + 999) / 1000));
    return G_SOURCE_REMOVE;
  }
  if (!self.may_rest_) return G_SOURCE_REMOVE;
  self.hold_still();
  if (self.rested_) self.rested_();
  return G_SOURCE_REMOVE;
}

void CaretBlink::hold_still() {
  resting_ = true;
  gint now = 0;
  g_object_get(settings_, "gtk-cursor-blink-time", &now, nullptr);
  // Each change is sent to every web process: set it only when it changes.
  if (now != kStillBlinkTime) g_object_set(settings_, "gtk-cursor-blink-time", kStillBlinkTime, nullptr);
}

}  // namespace tavik::shell::gtk
