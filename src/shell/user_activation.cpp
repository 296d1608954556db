/*
 * Keeps the latest input time only, and each check clears it, whatever the answer.
 */
#include "shell/user_activation.hpp"

namespace tavik::shell {

void note_user_input(UserActivation& activation, std::chrono::steady_clock::time_point at) {
  activation.last_input = at;
}

bool consume_user_activation(UserActivation& activation, std::chrono::steady_clock::time_point now) {
  const auto last = activation.last_input;
  activation.last_input.reset();
  // An input time later than `now` is refused.
  return last && *last <= now && now - *last <= kUserActivationLifetime;
}

}  // namespace tavik::shell
