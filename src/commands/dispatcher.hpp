#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/answer.hpp"
#include "commands/services.hpp"
#include "core/event_sink.hpp"
#include "core/settings.hpp"
#include "hotkeys/bindings.hpp"
#include "hotkeys/global_shortcuts.hpp"
#include "state/state.hpp"

namespace tavik::commands {

// The one entry point of the pages' command calls.
//
// The shell hands every call to `invoke` on the main thread: the command's name, its arguments as the JSON
// text of one object (keys in camelCase; keys a command does not read are ignored) and a responder. Names are
// matched byte for byte against the command table. A known name is answered exactly once:
// - success: the command's result as compact JSON text (JSON null for a command without a result);
// - a failure in the command's body: the JSON object of its TavikError {kind, message, retryable, hint};
// - arguments that do not read: a JSON string "invalid args `{key}` for command `{command}`: {reason}",
//   with the reason "command {command} missing required key {key}" for a missing required argument.
// An optional argument that is missing or null is absent. Inline commands answer before `invoke` returns;
// spawned commands (those that wait on the network, the keyring, the screen or audio devices) answer later
// from a task of the state's task set, which also reads their arguments. An exception escaping a body is
// answered as an internal error. An unknown name, or one whose body is not part of this build yet, is left
// unanswered and `invoke` returns false: the shell then rejects the call with `not_found_text(name)`.
//
// The application layer's command handler is then, for each call:
//   if (!dispatcher.invoke(call.name, call.args_json, respond))
//     respond(shell::CommandAnswer::refusal(commands::not_found_text(call.name)));
//
// Construct it once the state exists (start-up), with none of the handles null; use it from the main
// thread, and keep the shortcuts alive while the dispatcher lives. The hotkey handler it binds holds it
// weakly: a press after the dispatcher is gone does nothing.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
             std::shared_ptr<OverlayControl> overlay, hotkeys::GlobalShortcuts& shortcuts,
             shell::Capabilities capabilities, std::shared_ptr<agent::ScreenReader> screen = nullptr,
             std::shared_ptr<platform::CaptureKit> capture = nullptr, audio::listener::CaptureSetup audio = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the call is answered, or will be by the task it started; false for an unknown name, with
  // `respond` left uncalled.
  bool invoke(std::string_view name, std::string_view args_json, Responder respond) const;

  // Binds both hotkeys from `settings` with the hotkey handler and stores the bindings (start-up's step).
  std::vector<hotkeys::HotkeyBinding> bind_hotkeys(const HotkeySettings& settings) const;

  // The desktop's capabilities changed (main thread): later commands answer the new ones, and the pages hear
  // of them on "capabilities:changed" (a failed emit is logged).
  void capabilities_changed(shell::Capabilities capabilities) const;

  // What command bodies, the hotkey handler and start-up's helpers work with.
  const Services& services() const { return *services_; }

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Services> services_;
};

// The forty-one command names of the pages, routed or not yet.
std::span<const std::string_view> command_names();

// Whether `invoke` answers this name in this build.
bool is_routed(std::string_view name);

// Whether `invoke` answers this name later, from a task, rather than before it returns.
bool runs_in_task(std::string_view name);

// "Command {name} not found", the name as sent.
std::string not_found_text(std::string_view name);

}  // namespace tavik::commands
