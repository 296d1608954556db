#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace tavik::shell::gtk {

// Lets the pages' text caret blink, as GTK's own fields do, only for the desktop's blink timeout
// ("gtk-cursor-blink-timeout", ten seconds unless the desktop says otherwise) after the last key press, click
// or focus; then the caret stays shown without blinking, until the next input. A blinking caret keeps its
// web view drawing a frame at every blink: over a percent of a core for as long as a field has the focus.
//
// The web processes take the caret's blink from these GTK settings, but a caret reads them only when it
// starts (on focus, on a move, while typing), and one whose blinking is switched off (gtk-cursor-blink)
// wakes at every frame instead. So the caret is held still by a blink too slow ever to come (the longest
// gtk-cursor-blink-time, a phase of twelve days) rather than by switching blinking off, and `rested` runs
// once the setting is on its way to the web processes: a caret that was blinking must be started anew there
// to take it up, and may have been in its hidden phase. A desktop with blinking off gets the still caret
// from the start. Main thread only.
class CaretBlink {
 public:
  // `settings`: the GTK settings the web views follow (gtk_settings_get_default()); they outlive this.
  // `rested`: called each time the caret has come to rest.
  CaretBlink(GtkSettings* settings, std::function<void()> rested);
  // Gives the desktop's settings back.
  ~CaretBlink();
  CaretBlink(const CaretBlink&) = delete;
  CaretBlink& operator=(const CaretBlink&) = delete;

  // The user pressed a key, clicked or focused a page: the caret blinks again, for the timeout from now.
  // `may_rest`: whether the page that had the input lets its caret come to rest once the timeout passes (a
  // page restarts its caret by taking the focus off the field for two frames, so only a page whose fields
  // keep nothing on a blur may); the last input decides.
  void input(bool may_rest);

  // Whether the caret is held still now.
  bool resting() const { return resting_; }

  // The blink time that holds a caret still.
  static constexpr int kStillBlinkTime = G_MAXINT;

 private:
  static gboolean on_timeout(gpointer self);
  void arm(guint milliseconds);
  // Sets the still blink time, as this program's own value over the desktop's.
  void hold_still();

  GtkSettings* settings_;
  std::function<void()> rested_;
  bool desktop_blinks_ = true;
  gint64 timeout_us_ = 0;
  bool resting_ = false;  // and so the blink time is this program's, not the desktop's
  bool may_rest_ = false;
  gint64 last_input_us_ = 0;
  guint timer_ = 0;
};

}  // namespace tavik::shell::gtk
