#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "commands/answer.hpp"
#include "runtime/task.hpp"

namespace tavik::commands {

// Runs `body`, turning an exception that escapes it into an internal error naming the command (and logging
// it), so that every call gets its answer.
Answer run_guarded(std::string_view command, const std::function<Answer()>& body);

// Starts `body` as a task of `tasks` and returns at once; nobody keeps its handle. The task answers the
// call with what the body answers, whatever happens inside it: a stray exception becomes an internal error.
// The stop token is requested when the set is torn down at exit; a body that sees it should end soon and
// still answer. When no task can be started, the call is answered at once with an internal error.
void spawn_command(runtime::TaskSet& tasks, std::string_view command, Responder respond,
                   std::function<Answer(std::stop_token)> body);

}  // namespace tavik::commands
