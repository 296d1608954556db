#include "support/settings_window.hpp"

#include <string_view>

#include "support/app_session.hpp"
#include "support/window_pixels.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

namespace {

// Whether the page has drawn its sidebar, whose strip at the window's left the overlay (always on top, centred
// at the top of the screen) leaves uncovered in this session's layout. Until the page draws, that strip is the
// window's one background colour, even while the overlay's pixels make the whole picture look settled.
bool sidebar_drawn(const Picture& picture) {
  constexpr int strip = 150;
  if (picture.width < strip || picture.height == 0) return false;
  const std::string_view rgb = picture.rgb;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < strip; ++x)
      if (rgb.substr((static_cast<std::size_t>(y) * picture.width + x) * 3, 3) != rgb.substr(0, 3)) return true;
  return false;
}

}  // namespace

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
  if (!opened) return "";
  // A click before the page has drawn is lost.
  const bool drawn = wait_until(
      [&] {
        const auto picture = settled_picture(settings, 2s);
        return picture && sidebar_drawn(*picture);
      },
      limit);
  return drawn ? settings : "";
}

bool show_settings_tab(const std::string& settings, int index) {
  return click_in(settings, 45, 69 + 32 * index) && settled_picture(settings, 10s).has_value();
}

}  // namespace tavik::test
