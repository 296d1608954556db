#include "support/settings_window.hpp"

#include <optional>

#include "support/app_session.hpp"
#include "support/window_pixels.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

namespace {

constexpr int kTabs = 7;

// The fill of a tab's row in the sidebar, right of its name.
std::string row_fill(const Picture& picture, int tab) {
  const auto at = (static_cast<std::size_t>(69 + 32 * tab) * picture.width + 150) * 3;
  return at + 3 <= picture.rgb.size() ? picture.rgb.substr(at, 3) : "";
}

// The fill of the chosen tab's row: the one that no other row has, while the pointer is off the sidebar.
std::optional<std::string> chosen_fill(const Picture& picture) {
  for (int tab = 0; tab < kTabs; ++tab) {
    int alike = 0;
    for (int other = 0; other < kTabs; ++other) alike += row_fill(picture, other) == row_fill(picture, tab) ? 1 : 0;
    if (alike == 1) return row_fill(picture, tab);
  }
  return std::nullopt;
}

bool pointer_off_sidebar(const std::string& settings) {
  return succeeds({"xdotool", "mousemove", "--window", settings, "45", "640"});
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
  // Keys go to the window with the focus.
  const auto focused = [&] { return output_of({"xdotool", "getactivewindow"}) == settings + "\n"; };
  // The window's page loads once the overlay's is ready, or when the window shows: until it has painted, the
  // window is empty (and, the pinned overlay lying over part of it, not of one colour), and a click on it is
  // lost. Its page shows once the sidebar is there with its chosen tab.
  const auto page_shown = [&] {
    const auto picture = settled_picture(settings, 5s);
    return picture && chosen_fill(*picture).has_value();
  };
  return wait_until(focused, limit) && wait_until(page_shown, limit) ? settings : "";
}

bool show_settings_tab(const std::string& settings, int index) {
  if (!pointer_off_sidebar(settings)) return false;
  const auto before = settled_picture(settings, 10s);
  const auto fill = before ? chosen_fill(*before) : std::nullopt;
  if (!fill) return false;
  // Chosen: its row has the chosen fill, which no other row has (a row under the pointer has the hover fill).
  const auto chosen = [&] {
    const auto now = window_pixels(settings);
    return now && row_fill(*now, index) == *fill && chosen_fill(*now) == fill;
  };
  return click_in(settings, 45, 69 + 32 * index) && pointer_off_sidebar(settings) && wait_until(chosen, 10s) &&
         settled_picture(settings, 10s).has_value();
}

}  // namespace tavik::test
