#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik::shell {

// The operations a page reaches through the injected `window.__TAVIK__` object.
enum class BridgeOperation { Invoke, Listen, StartDragging, CloseWindow, OpenUrl };

// "invoke", "listen", "startDragging", "closeWindow", "openUrl"; nothing for any other name.
std::optional<BridgeOperation> bridge_operation_named(std::string_view name);

// The permission table of the pages. The program's own commands (Invoke) are not subject to it: the
// command dispatcher alone decides about them. Each window's page gets only the shell operations it uses:
// both listen to events and open addresses (and only on a user's click or key press, which the shell
// checks); the overlay starts drags, the settings window closes itself. Any other label gets none.
bool bridge_allows(std::string_view window_label, BridgeOperation operation);

// One command call from a page.
struct CommandCall {
  std::string name;
  std::string args_json;  // a JSON object; keys whose value was undefined on the page are absent
  std::string window_label;
};

// What a command call answers. `json` is the result when `ok`; otherwise the rejection: a TavikError
// object, or a JSON string for a call refused before any command ran.
struct CommandAnswer {
  bool ok = false;
  std::string json;

  static CommandAnswer success(std::string result_json) { return {true, std::move(result_json)}; }
  static CommandAnswer failure(const TavikError& error);
  // "Command x not found", "invalid args ...": the page receives the text itself.
  static CommandAnswer refusal(std::string_view text);
};

// Answers one command call. Copyable; may be called from any thread; only the first answer counts.
// When the last copy goes away unanswered, the call is answered with the refusal "the command ended
// without an answer", so no page ever waits forever.
class CommandResponder {
 public:
  using Deliver = std::function<void(CommandAnswer)>;

  explicit CommandResponder(Deliver deliver);

  void operator()(CommandAnswer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The one handler of every command call; runs on the main thread.
using CommandHandler = std::function<void(CommandCall call, CommandResponder respond)>;

}  // namespace tavik::shell
