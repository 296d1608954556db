#pragma once

#include <functional>

#include "shell/bridge.hpp"

namespace tavik::commands {

// What one command call answers: the shell's own answer type. `json` is the compact JSON of the result when
// `ok`; otherwise the rejection: the JSON object of a TavikError when the command's body failed, or a JSON
// string holding the transport's text when the call was refused before any body ran.
using Answer = shell::CommandAnswer;

// Takes the answer of one call (a shell::CommandResponder fits). Called exactly once per handled call:
// inline before `Dispatcher::invoke` returns, or later from the task a spawned command runs in (any thread).
using Responder = std::function<void(Answer)>;

}  // namespace tavik::commands
