#include "support/settings_window.hpp"

#include "support/app_session.hpp"
#include "support/window_pixels.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

std::string open_settings_window(std::chrono::milliseconds limit) {
  // Ctrl+, is the overlay page's own shortcut: it works once the overlay has the keyboard focus, which the
  // window manager gives a little after the overlay shows.
  const std::string overlay = visible_overlay();
  wait_until([&] { return output_of({"xdotool", "getactivewindow"}) == overlay + "\n"; }, limit);
  std::string settings;
  const auto shown = [&] { return !(settings = first_window_named("^Tavik Settings$")).empty(); };
  // Pressed again while nothing shows: a press that arrived shows the same window a second time.
  const bool opened = wait_until(
      [&] {
        return succeeds({"xdotool", "key", "ctrl+comma"}) && wait_until(shown, 3s);
      },
      limit);
  return opened && settled_picture(settings, limit) ? settings : "";
}

bool show_settings_tab(const std::string& settings, int index) {
  return click_in(settings, 45, 69 + 32 * index) && settled_picture(settings, 10s).has_value();
}

}  // namespace tavik::test
