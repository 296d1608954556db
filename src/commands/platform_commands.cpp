/*
 * Holds the command bodies that report on the program, tell or end the listening state, and steer
 * the overlay and settings windows. Each reads or changes what `services` shares and wraps the
 * outcome as an answer: bad arguments become refusals, while results of overlay calls pass through
 * `answer`. Stopping also emits events, so windows that did not ask learn of it too.
 */
#include <filesystem>

#include "core/version.hpp"
#include "commands/bodies.hpp"

namespace tavik::commands::detail {
namespace {

// Paths are bytes on Linux; the JSON writer puts U+FFFD in place of what is not UTF-8.
std::string display_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace

}  // namespace tavik::commands::detail

namespace tavik::commands {

// The ordered JSON type keeps keys in the order they are added here. `platform` comes from a
// constant, not from the capabilities passed in.
nlohmann::ordered_json capabilities_json(const shell::Capabilities& capabilities) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["contentProtection"] = capabilities.content_protection;
  json["skipTaskbar"] = capabilities.skip_taskbar;
  json["transparency"] = capabilities.transparency;
  json["platform"] = kPlatformName;
  return json;
}

}  // namespace tavik::commands

namespace tavik::commands::detail {

Answer app_info(const Services& services, const Arguments&) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = kVersion;
  info["capabilities"] = capabilities_json(services.capabilities);
  info["databasePath"] = display_text(services.state.database_path());
  info["logDirectory"] = display_text(services.state.log_directory());
  return json_answer(info);
}

Answer listen_status(const Services& services, const Arguments&) {
  return Answer::success(serialize(services.state.listening_status()));
}

// Differs from `stop_running_listener`, which emits "stopped" only when a run was really stopped.
Answer stop_listening(const Services& services, const Arguments&) {
  (void)services.state.stop_listening();
  // Told whether or not a run was there, so a page that missed the start still settles.
  (void)emit(*services.events, ListenUpdate{listen_update::Stopped{"stopped"}});
  (void)privacy::emit_changed(*services.events, current_privacy_status(services));
  // Read after the stop rather than assumed, since another start may have stored its run in
  // between.
  return Answer::success(serialize(services.state.listening_status()));
}

// The body is JSON text, so this answers the boolean true, whatever the settings or privacy state.
Answer screen_reading_available(const Services&, const Arguments&) { return Answer::success("true"); }

Answer hide_overlay(const Services& services, const Arguments&) { return answer(services.overlay->hide()); }

Answer open_settings_window(const Services& services, const Arguments&) {
  return answer(services.overlay->open_settings());
}

Answer resize_overlay(const Services& services, const Arguments& arguments) {
  // Read before the overlay is touched: a missing or unreadable height leaves its size alone.
  const auto height = arguments.required("height", json::read_f64);
  if (!height) return Answer::refusal(height.error().text);
  return answer(services.overlay->resize(*height));
}

}  // namespace tavik::commands::detail
