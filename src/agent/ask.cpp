/*
 * Starts a turn from arguments that were already read and answers its ids as JSON; a failed start
 * returns first.
 */
#include "agent/ask.hpp"

#include <utility>

namespace tavik::agent {

Result<nlohmann::ordered_json> ask(AppState& state, std::shared_ptr<EventSink> events, ScreenReader& screen,
                                   AskArgs args, std::stop_token stop) {
  const TurnStarted started = TAVIK_TRY(start_turn(state, std::move(events), screen, std::move(args), std::move(stop)));
  return to_json(started);
}

}  // namespace tavik::agent
