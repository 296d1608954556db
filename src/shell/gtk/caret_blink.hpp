#pragma once

#include <gtk/gtk.h>

namespace tavik::shell::gtk {

// Lets the pages' text caret blink only for a while after the user's last key press, click or focus, as
// GTK's own text fields do: once the desktop's blink timeout ("gtk-cursor-blink-timeout", ten seconds unless
// the desktop says otherwise) passes without one, the caret stays shown without blinking. A blinking caret
// keeps the web views drawing frames, about a percent of a core for as long as a window with a focused text
// field is on screen. Nothing changes where the desktop has blinking off. Main thread only.
class CaretBlink {
 public:
  // `settings`: the GTK settings the web views follow (gtk_settings_get_default()); they outlive this.
  explicit CaretBlink(GtkSettings* settings);
  // Leaves blinking as the desktop had it.
  ~CaretBlink();
  CaretBlink(const CaretBlink&) = delete;
  CaretBlink& operator=(const CaretBlink&) = delete;

  // The user pressed a key, clicked or focused a page: the caret blinks again, for the timeout from now.
  void restart();

 private:
  static gboolean on_timeout(gpointer self);
  void set_blinking(bool blinking);

  GtkSettings* settings_;
  bool desktop_blinks_ = false;
  guint timeout_seconds_ = 0;
  guint timer_ = 0;
};

}  // namespace tavik::shell::gtk
