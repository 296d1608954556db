#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/screen_reader.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "state/state.hpp"

namespace tavik::agent {

// A question that is to become a turn, typed (`ask`) or heard (auto-answer).
struct NewTurn {
  std::string question;                   // passed on unchanged; the turn refuses a blank one
  std::optional<std::string> session_id;  // absent: the current session, else a new one; gone: a new one
  std::optional<Mode> mode;               // absent: general.default_mode
  std::optional<ResponseStyle> style;     // absent: general.response_style
  std::optional<bool> include_screen;     // absent: false
};

// What a started turn is followed by: its updates on "tavik:turn" carry `turn_id`.
struct TurnStarted {
  std::string turn_id;
  std::string session_id;
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};

// {"turnId":…,"sessionId":…}
nlohmann::ordered_json to_json(const TurnStarted& started);

// Starts a turn and makes it the active one, aborting the turn that was active; answers at once with the
// identifiers, long before the answer exists (its updates may even go out before this returns). Blocks only
// while the screen is read, which happens only when asked, when screen reading is switched on and when the
// privacy gate lets it; a failed read is logged and the turn goes on without it. The context carries the
// screen block and the newest transcript lines. The one failure: the session cannot be settled (database),
// and then no turn starts. `stop` ends a screen read early.
Result<TurnStarted> start_turn(AppState& state, std::shared_ptr<EventSink> events, ScreenReader& screen, NewTurn turn,
                               std::stop_token stop = {});

}  // namespace tavik::agent
