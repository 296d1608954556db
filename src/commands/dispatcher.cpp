/*
 * Routes a command call by name to its body and sees that the responder gets the answer. A table
 * gives each name one body, whose kind decides the path: inline bodies run under a guard before
 * invoke returns, the others are handed to the state's task set with copies of what they need. The
 * constructor builds the services that bodies and the hotkey handler share. Inline bodies read
 * these directly, so they see changed capabilities at once, while a task works on the copy made
 * when its call arrived.
 */
#include "commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "commands/screen_reader.hpp"
#include "commands/hotkeys.hpp"
#include "commands/spawn.hpp"
#include "logging/log.hpp"

namespace tavik::commands {
namespace {

using InlineBody = detail::Body;
using SpawnedBody = Answer (*)(const Services&, const Arguments&, std::stop_token);
// A start of listening, given besides the listening stop token as it stood when the call was made.
using ListeningBody = Answer (*)(const Services&, const Arguments&, std::stop_token made, std::stop_token);

// One command: its body runs inline or in a task; a command whose body is not part of this build has
// none and is answered as unknown.
struct Route {
  std::string_view name;
  InlineBody inline_body = nullptr;
  SpawnedBody spawned_body = nullptr;
  ListeningBody listening_body = nullptr;
};

// The position of a value picks how the command runs: second is an inline body, third a spawned
// one, fourth the listening one, and values left out stay null. Each row sets exactly one. The
// array size must follow the number of rows: too small does not compile, too large adds rows with
// an empty name and no body.
constexpr std::array<Route, 41> kRoutes = {{
    {"ask", nullptr, detail::ask},
    {"cancel_turn", detail::cancel_turn},
    {"current_session", detail::current_session},
    {"new_session", detail::new_session},
    {"list_sessions", detail::list_sessions},
    {"session_messages", detail::session_messages},
    {"rename_session", detail::rename_session},
    {"delete_session", detail::delete_session},
    {"end_session", detail::end_session},
    {"get_settings", detail::get_settings},
    {"update_settings", detail::update_settings},
    {"reset_settings", detail::reset_settings},
    {"get_hotkeys", detail::get_hotkeys},
    {"validate_hotkey", detail::validate_hotkey},
    {"key_statuses", nullptr, detail::key_statuses},
    {"set_api_key", nullptr, detail::set_api_key},
    {"clear_api_key", nullptr, detail::clear_api_key},
    {"unlock_keyring", nullptr, detail::unlock_keyring},
    {"test_provider", nullptr, detail::test_provider},
    {"list_models", nullptr, detail::list_models},
    {"privacy_status", detail::privacy_status},
    {"engage_kill_switch", detail::engage_kill_switch},
    {"release_kill_switch", detail::release_kill_switch},
    {"pause_tavik", detail::pause_tavik},
    {"resume_tavik", detail::resume_tavik},
    {"list_transmissions", detail::list_transmissions},
    {"clear_transmissions", detail::clear_transmissions},
    {"usage_summary", detail::usage_summary},
    {"clear_all_history", nullptr, detail::clear_all_history},
    {"hide_overlay", detail::hide_overlay},
    {"open_settings_window", detail::open_settings_window},
    {"resize_overlay", detail::resize_overlay},
    {"app_info", detail::app_info},
    {"listen_status", detail::listen_status},
    {"audio_devices", nullptr, detail::audio_devices},
    {"start_listening", nullptr, nullptr, detail::start_listening},
    {"stop_listening", detail::stop_listening},
    {"test_content_protection", nullptr, detail::test_content_protection},
    {"read_screen", nullptr, detail::read_screen},
    {"list_readable_windows", detail::list_readable_windows},
    {"screen_reading_available", detail::screen_reading_available},
}};

// Copied from the table at compile time, so the names keep its order and cannot drift from it.
constexpr std::array<std::string_view, kRoutes.size()> kNames = [] {
  std::array<std::string_view, kRoutes.size()> names{};
  for (std::size_t i = 0; i < kRoutes.size(); ++i) names[i] = kRoutes[i].name;
  return names;
}();

const Route* routed(std::string_view name) {
  const auto found = std::ranges::find(kRoutes, name, &Route::name);
  if (found == kRoutes.end()) return nullptr;
  // invoke, is_routed and runs_in_task all look names up here and so agree on what is unknown;
  // command_names lists a row even without a body.
  if (found->inline_body == nullptr && found->spawned_body == nullptr && found->listening_body == nullptr)
    return nullptr;
  return &*found;
}

}  // namespace

// The services are built from *state_, so state_ must stay declared before services_.
Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                       std::shared_ptr<OverlayControl> overlay, hotkeys::GlobalShortcuts& shortcuts,
                       shell::Capabilities capabilities, std::shared_ptr<agent::ScreenReader> screen,
                       std::shared_ptr<platform::CaptureKit> capture, audio::listener::CaptureSetup audio)
    : state_(std::move(state)),
      services_(std::make_shared<Services>(
          Services{*state_, std::move(events), std::move(overlay), shortcuts, capabilities, nullptr})) {
  // A reader passed in wins over one made from the capture kit. The kit's pointer is copied here,
  // since the services take the original below.
  if (!screen && capture) screen = kit_screen_reader(capture);
  if (screen) services_->screen = std::move(screen);
  services_->capture = std::move(capture);
  services_->audio = std::move(audio);
  // The shortcuts keep the handler beyond any one binding; it must not keep these services alive.
  services_->on_hotkey = [weak = std::weak_ptr<const Services>(services_)](hotkeys::HotkeyAction action) {
    // A successful lock keeps the services alive until this press is handled, even if the
    // dispatcher goes away meanwhile.
    if (const auto services = weak.lock()) on_hotkey(*services, action);
  };
}

bool Dispatcher::invoke(std::string_view name, std::string_view args_json, Responder respond) const {
  const Route* route = routed(name);
  if (route == nullptr) return false;

  if (route->spawned_body != nullptr) {
    // The name and arguments are views that may not outlive this call, so the task owns strings of
    // both and parses the arguments itself. A text that does not read is therefore refused from
    // the task, not here.
    spawn_command(
        state_->tasks(), name, std::move(respond),
        [services = *services_, body = route->spawned_body, name = std::string(name), args = std::string(args_json)](
            std::stop_token stop) { return body(services, Arguments(name, args), std::move(stop)); });
    return true;
  }
  if (route->listening_body != nullptr) {
    // The token is taken here, on the thread that delivers the calls in order: a stop delivered after this
    // call overtakes it.
    spawn_command(state_->tasks(), name, std::move(respond),
                  [services = *services_, body = route->listening_body, name = std::string(name),
                   args = std::string(args_json), made = state_->listening_stop_token()](std::stop_token exiting) {
                    // The body watches two separate signals: made stands for listening as it was
                    // at the call, exiting comes from the task set. If a stop is delivered while
                    // the task still waits its turn, made is already stopped when the body begins.
                    return body(services, Arguments(name, args), made, std::move(exiting));
                  });
    return true;
  }

  // Arguments is built inside the guarded call, so an exception thrown while parsing is answered
  // like one from the body. The views can be used as they are, because the body has finished
  // before this returns.
  respond(run_guarded(name, [&] { return route->inline_body(*services_, Arguments(name, args_json)); }));
  return true;
}

void Dispatcher::capabilities_changed(shell::Capabilities capabilities) const {
  // Stored before the event goes out, so a page that reacts by asking again gets the new values,
  // and a failed emit does not lose them.
  services_->capabilities = capabilities;
  if (auto emitted = services_->events->emit(kCapabilitiesChangedEvent, dump_compact(capabilities_json(capabilities)));
      !emitted)
    log::warn("tavik_lib::commands", "platform.capabilities_event.failed", {{"error", emitted.error().message()}});
}

std::vector<hotkeys::HotkeyBinding> Dispatcher::bind_hotkeys(const HotkeySettings& settings) const {
  // The namespace is needed: an unqualified call would find this member function instead of the
  // free one.
  return commands::bind_hotkeys(*services_, settings);
}

std::span<const std::string_view> command_names() { return kNames; }

bool is_routed(std::string_view name) { return routed(name) != nullptr; }

bool runs_in_task(std::string_view name) {
  // An unknown name gives false too, so false alone does not mean that the command runs inline.
  const Route* route = routed(name);
  return route != nullptr && (route->spawned_body != nullptr || route->listening_body != nullptr);
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace tavik::commands
