#pragma once

#include <chrono>
#include <optional>

namespace tavik::shell {

// Whether a window's page acts on a real click or key press of the user. The shell notes the input that
// the display server delivers to the window's view; nothing a page script does (a synthetic event, a
// script-clicked link, a call made while the shell hands the page an event) produces such input.
struct UserActivation {
  std::optional<std::chrono::steady_clock::time_point> last_input;
};

// How long one click or key press lets the page open an address: the page's handler runs at once, this
// only has to outlast a loaded machine.
inline constexpr std::chrono::seconds kUserActivationLifetime{5};

void note_user_input(UserActivation& activation, std::chrono::steady_clock::time_point at);

// True when input was noted no longer than kUserActivationLifetime before `now`; the input is then used
// up, so one click opens at most one address.
bool consume_user_activation(UserActivation& activation, std::chrono::steady_clock::time_point now);

}  // namespace tavik::shell
