#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik::commands {

// What one command call answers. `json` is the compact JSON of the result when `ok`; otherwise the rejection:
// the JSON object of a TavikError when the command's body failed, or a JSON string holding the transport's
// text when the call was refused before any body ran (arguments that do not read).
struct Answer {
  bool ok = false;
  std::string json;

  static Answer success(std::string result_json) { return {true, std::move(result_json)}; }
  static Answer failure(const TavikError& error);
  static Answer refusal(std::string_view text);

  friend bool operator==(const Answer&, const Answer&) = default;
};

// Takes the answer of one call. Called exactly once per handled call: inline before `Dispatcher::invoke`
// returns, or later from the task a spawned command runs in (any thread).
using Responder = std::function<void(Answer)>;

}  // namespace tavik::commands
