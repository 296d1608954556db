#include "support/settings_window.hpp"

#include "support/app_session.hpp"
#include "support/window_pixels.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

std::string open_settings_window(std::chrono::milliseconds limit) {
  if (!succeeds({"xdotool", "key", "ctrl+comma"})) return "";
  std::string settings;
  if (!wait_until([&] { return !(settings = first_window_named("^Tavik Settings$")).empty(); }, limit)) return "";
  return settled_picture(settings, limit) ? settings : "";
}

bool show_settings_tab(const std::string& settings, int index) {
  return click_in(settings, 45, 69 + 32 * index) && settled_picture(settings, 10s).has_value();
}

}  // namespace tavik::test
