/*
 * Turns presses of the bound shortcuts into overlay or privacy actions, and serves the commands
 * that list bindings and check an accelerator. `bind_hotkeys` hands `services.on_hotkey` to the
 * binder and leaves the result in the shared state, where `get_hotkeys` later finds it.
 */
#include "commands/hotkeys.hpp"

#include "commands/bodies.hpp"
#include "logging/log.hpp"

namespace tavik::commands {

void on_hotkey(const Services& services, hotkeys::HotkeyAction action) {
  const Settings snapshot = services.state.settings_snapshot();
  if (action == hotkeys::HotkeyAction::ToggleOverlay) {
    if (auto toggled =
            services.overlay->toggle(snapshot.privacy.content_protection, snapshot.appearance.remember_position);
        !toggled)
      log::warn("tavik_lib", "hotkey.toggle.failed", {{"error", toggled.error().message()}});
    return;
  }

  // The hotkey only ever engages the kill switch; releasing it takes the settings window or the tray.
  services.state.privacy().engage_kill_switch();
  (void)services.state.cancel_turn();
  // Must follow the engaging of the switch: a listening start still under way asks the privacy
  // gate again before its run is stored, and by then finds it shut.
  detail::stop_running_listener(services);
  (void)services.overlay->hide();
  // The settings come from the snapshot taken at the press, but the privacy state is read here, so
  // the status already shows the switch engaged.
  privacy::publish_status(*services.events, services.state.privacy(), snapshot,
                          services.capabilities.content_protection);
}

std::vector<hotkeys::HotkeyBinding> bind_hotkeys(const Services& services, const HotkeySettings& settings) {
  auto bindings = hotkeys::bind_all(services.shortcuts, settings, services.on_hotkey);
  services.state.set_hotkey_bindings(bindings);
  return bindings;
}

namespace detail {

Answer get_hotkeys(const Services& services, const Arguments&) {
  // Created as an array because a default JSON value is null; with no bindings the answer is `[]`.
  nlohmann::ordered_json bindings = nlohmann::ordered_json::array();
  for (const auto& binding : services.state.hotkey_bindings()) bindings.push_back(hotkeys::to_json(binding));
  return json_answer(bindings);
}

Answer validate_hotkey(const Services&, const Arguments& arguments) {
  const auto accelerator = arguments.required("accelerator", json::read_string);
  if (!accelerator) return Answer::refusal(accelerator.error().text);
  return answer(hotkeys::validate_hotkey(*accelerator));
}

}  // namespace detail
}  // namespace tavik::commands
