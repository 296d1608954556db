#pragma once

#include <memory>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "agent/screen_reader.hpp"
#include "agent/turn_starter.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "state/state.hpp"

namespace tavik::agent {

// The arguments of `ask`, already read from the call: question (text, required), sessionId (text), mode
// ("general" … "study"), style ("instant" … "detailed"), includeScreen (boolean). A missing or null optional
// key is absent here; an argument that does not read never gets this far.
using AskArgs = NewTurn;

// The body of the `ask` command, run as its own task (it may block while the screen is read). Starts the
// turn (`start_turn`) and answers {"turnId":…,"sessionId":…} as soon as the turn task is running. A blank
// question is not refused here: the turn reports it as `failed`. The only failure is a database error while
// settling the session, answered as the error's JSON object by the caller.
//
// `events` reaches every window ("tavik:turn"); `screen` reads the screen when the question asks for it.
Result<nlohmann::ordered_json> ask(AppState& state, std::shared_ptr<EventSink> events, ScreenReader& screen,
                                   AskArgs args, std::stop_token stop = {});

}  // namespace tavik::agent
