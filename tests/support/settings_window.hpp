#pragma once

// The real program's settings window, reached the way a user does.

#include <chrono>
#include <string>

namespace tavik::test {

// Presses Ctrl+, in the overlay, once it has the focus, and waits until the settings window shows its page (its
// sidebar drawn, and still): the settings window, or empty when that did not happen within the limit.
std::string open_settings_window(std::chrono::milliseconds limit);

// Clicks a tab of the settings window's sidebar, counted from 0 for the first ("General"), and waits until
// the window's page has settled; false when either failed. The sidebar's layout is fixed: the first tab's
// middle is 69 px below the window's top and the others follow every 32 px.
bool show_settings_tab(const std::string& settings, int index);

}  // namespace tavik::test
