#pragma once

#include <stop_token>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/answer.hpp"
#include "commands/arguments.hpp"
#include "commands/services.hpp"
#include "core/payloads.hpp"
#include "core/result.hpp"

namespace tavik::commands {

// The capabilities as `app_info` and "capabilities:changed" send them.
nlohmann::ordered_json capabilities_json(const shell::Capabilities& capabilities);

}  // namespace tavik::commands

// The bodies of the commands the dispatcher runs inline, grouped by concern in their own files. Each reads
// its arguments first, so a call whose arguments do not read changes nothing.
namespace tavik::commands::detail {

using Body = Answer (*)(const Services&, const Arguments&);

inline Answer json_answer(const nlohmann::ordered_json& json) { return Answer::success(dump_compact(json)); }
inline Answer null_answer() { return Answer::success("null"); }

// The result written by `to_json`, or the error's object.
template <typename T, typename ToJson>
Answer answer(Result<T> result, ToJson&& to_json) {
  if (!result) return Answer::failure(result.error());
  return json_answer(std::forward<ToJson>(to_json)(*result));
}
inline Answer answer(Result<void> result) { return result ? null_answer() : Answer::failure(result.error()); }

// Values that nlohmann writes by their own `to_json` (sessions, messages, transmission records, lists).
template <typename T>
Answer answer(Result<T> result) {
  return answer(std::move(result), [](const T& value) { return nlohmann::ordered_json(value); });
}

// The answer engine's commands, which wait on the network and therefore run as tasks.
Answer ask(const Services& services, const Arguments& arguments, std::stop_token stop);
Answer list_models(const Services& services, const Arguments& arguments, std::stop_token stop);
Answer test_provider(const Services& services, const Arguments& arguments, std::stop_token stop);

// Screen reading: the read of a window's text waits on the screen and runs as a task; the window list is quick.
Answer read_screen(const Services& services, const Arguments& arguments, std::stop_token stop);
Answer list_readable_windows(const Services& services, const Arguments& arguments);
// The overlay's capture self-test waits for the page to repaint and for a capture, so it runs as a task.
Answer test_content_protection(const Services& services, const Arguments& arguments, std::stop_token stop);

// Listening: the device list and a start wait on the sound server and run as tasks. A start is given, besides,
// the listening stop token as it stood when the call was made (`AppState::listening_stop_token`), so that a stop
// coming after the call wins over the start however late its task runs.
Answer audio_devices(const Services& services, const Arguments& arguments, std::stop_token stop);
Answer start_listening(const Services& services, const Arguments& arguments, std::stop_token made,
                       std::stop_token exiting);

// Sessions.
Answer current_session(const Services& services, const Arguments& arguments);
Answer new_session(const Services& services, const Arguments& arguments);
Answer list_sessions(const Services& services, const Arguments& arguments);
Answer session_messages(const Services& services, const Arguments& arguments);
Answer rename_session(const Services& services, const Arguments& arguments);
Answer delete_session(const Services& services, const Arguments& arguments);
Answer end_session(const Services& services, const Arguments& arguments);

// Settings and hotkeys.
Answer get_settings(const Services& services, const Arguments& arguments);
Answer update_settings(const Services& services, const Arguments& arguments);
Answer reset_settings(const Services& services, const Arguments& arguments);
Answer get_hotkeys(const Services& services, const Arguments& arguments);
Answer validate_hotkey(const Services& services, const Arguments& arguments);

// Privacy controls, the turn slot and the API keys.
Answer cancel_turn(const Services& services, const Arguments& arguments);
Answer engage_kill_switch(const Services& services, const Arguments& arguments);
Answer release_kill_switch(const Services& services, const Arguments& arguments);
Answer pause_tavik(const Services& services, const Arguments& arguments);
Answer resume_tavik(const Services& services, const Arguments& arguments);
// Every key command runs as a task: the keyring may take seconds to answer (a hung daemon, one the session bus
// has to start), and a locked keyring, or a desktop with no keyring yet, answers writes with one of its own
// dialogs; the windows must not freeze meanwhile.
Answer key_statuses(const Services& services, const Arguments& arguments, std::stop_token stop);
Answer set_api_key(const Services& services, const Arguments& arguments, std::stop_token stop);
Answer clear_api_key(const Services& services, const Arguments& arguments, std::stop_token stop);
// Unlocks the keyring that holds the keys, through the keyring's own password dialog.
Answer unlock_keyring(const Services& services, const Arguments& arguments, std::stop_token stop);

// Transparency and data. Deleting all history stops the answer in progress, and tells the windows so at once
// (its `failed` update, kind cancelled), whatever becomes of the deletion. Once the rows are gone it tells
// every window with kHistoryClearedEvent (payload null), and answers null, or {"unfinished":…} with a sentence
// saying which tidy-up did not finish when the file could not be compacted or its log truncated.
inline constexpr std::string_view kHistoryClearedEvent = "history:cleared";
Answer privacy_status(const Services& services, const Arguments& arguments);
Answer list_transmissions(const Services& services, const Arguments& arguments);
Answer clear_transmissions(const Services& services, const Arguments& arguments);
Answer usage_summary(const Services& services, const Arguments& arguments);
Answer clear_all_history(const Services& services, const Arguments& arguments, std::stop_token stop);

// Platform, listening, screen and the overlay.
Answer app_info(const Services& services, const Arguments& arguments);
Answer listen_status(const Services& services, const Arguments& arguments);
Answer stop_listening(const Services& services, const Arguments& arguments);
Answer screen_reading_available(const Services& services, const Arguments& arguments);
Answer hide_overlay(const Services& services, const Arguments& arguments);
Answer open_settings_window(const Services& services, const Arguments& arguments);
Answer resize_overlay(const Services& services, const Arguments& arguments);

// Shared steps of the privacy commands, the hotkey handler and the settings save.

// The status from the live privacy state and a settings snapshot, with the platform's capability.
privacy::PrivacyStatus current_privacy_status(const Services& services);
// Whether listening to `sources` may go on under `settings`: the privacy gate lets it (no kill switch, no
// pause, cloud AI on or a local speech endpoint) and every one of the sources is still turned on.
Result<void> listening_allowed(const privacy::PrivacyState& privacy, const Settings& settings,
                               const std::vector<AudioSource>& sources);
// Stops the running listening run and a start under way (with `forbidden`, only those it picks) and tells
// the windows with the "stopped" update; nothing when neither was there.
void stop_running_listener(const Services& services, const ListeningFilter& forbidden = nullptr);

}  // namespace tavik::commands::detail
