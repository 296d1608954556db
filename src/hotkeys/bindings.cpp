/*
 * Puts the hotkeys from the settings into the desktop's shortcut facility and records for each
 * whether it is live and, if not, why. Text passes usable_accelerator first and then
 * register_parsed, which asks the facility; a refusal at either step becomes text in the binding.
 * bind_all starts by releasing what is held, so it can be run again when the settings change.
 * action_for_press works from the settings alone and knows nothing of which registrations
 * succeeded.
 */
#include "hotkeys/bindings.hpp"

#include <utility>

#include "logging/log.hpp"

namespace tavik::hotkeys {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::hotkeys";
constexpr std::string_view kAlreadyUsedBySummon = "Already used by Summon Tavik.";

HotkeyBinding unregistered(HotkeyAction action, std::string_view accelerator, std::string problem) {
  return {action, std::string(accelerator), false, std::move(problem)};
}

// The reserved test and the parse: the checks made before the facility is asked.
std::expected<Accelerator, std::string> usable_accelerator(std::string_view accelerator) {
  if (const auto problem = reserved_shortcut_problem(accelerator)) return std::unexpected(std::string(*problem));
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(not_valid_problem(accelerator));
  return std::move(*parsed);
}

// Registers `parsed` but records `accelerator`, so the caller must pass the value that was parsed
// from that same text.
HotkeyBinding register_parsed(GlobalShortcuts& shortcuts, HotkeyAction action, std::string_view accelerator,
                              const Accelerator& parsed, GlobalShortcuts::PressHandler on_press) {
  if (auto registered = shortcuts.register_accelerator(parsed, std::move(on_press)); !registered)
    return unregistered(action, accelerator,
                        "Another application is already using this shortcut (" + registered.error() + ").");
  return {action, std::string(accelerator), true, std::nullopt};
}

void log_binding(const HotkeyBinding& binding) {
  if (binding.registered) {
    log::info(kLogTarget, "hotkeys.bound",
              {{"action", wire_name(binding.action)}, {"accelerator", binding.accelerator}});
    return;
  }
  log::warn(kLogTarget, "hotkeys.bind.failed",
            {{"action", wire_name(binding.action)},
             {"accelerator", binding.accelerator},
             {"problem", binding.problem ? std::string_view(*binding.problem) : std::string_view("unknown")}});
}

}  // namespace

std::string_view wire_name(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::ToggleOverlay: return "toggleOverlay";
    case HotkeyAction::KillSwitch: return "killSwitch";
  }
  // Covers a value outside the enumerators, which would otherwise run off the end of the function.
  return "toggleOverlay";
}

nlohmann::ordered_json to_json(const HotkeyBinding& binding) {
  // The ordered type keeps members as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["action"] = wire_name(binding.action);
  json["accelerator"] = binding.accelerator;
  json["registered"] = binding.registered;
  if (binding.problem)
    json["problem"] = *binding.problem;
  else
    json["problem"] = nullptr;
  return json;
}

HotkeyBinding register_shortcut(GlobalShortcuts& shortcuts, HotkeyAction action, std::string_view accelerator,
                                GlobalShortcuts::PressHandler on_press) {
  const auto parsed = usable_accelerator(accelerator);
  if (!parsed) return unregistered(action, accelerator, parsed.error());
  return register_parsed(shortcuts, action, accelerator, *parsed, std::move(on_press));
}

std::vector<HotkeyBinding> bind_all(GlobalShortcuts& shortcuts, const HotkeySettings& settings,
                                    const ActionHandler& on_action) {
  // Released first because the facility refuses a combination this program already holds, so an
  // unchanged hotkey would fail on a second run. If the release fails, binding goes on regardless
  // and the outcome shows in each result.
  if (auto released = shortcuts.unregister_all(); !released)
    log::warn(kLogTarget, "hotkeys.unregister_all.failed", {{"error", released.error()}});

  // The inner handler copies `on_action`, since it stays with the facility after this call
  // returns; the outer one may hold a reference because it is used only here.
  const auto press = [&on_action](HotkeyAction action) { return [on_action, action] { on_action(action); }; };

  std::vector<HotkeyBinding> bindings;
  bindings.push_back(register_shortcut(shortcuts, HotkeyAction::ToggleOverlay, settings.toggle_overlay,
                                       press(HotkeyAction::ToggleOverlay)));

  // The kill switch is checked against the toggle before the facility is asked: holding the combination
  // twice would have one press summon the overlay and engage the emergency stop together.
  const auto kill = usable_accelerator(settings.kill_switch);
  if (!kill) {
    bindings.push_back(unregistered(HotkeyAction::KillSwitch, settings.kill_switch, kill.error()));
  } else if (bindings.front().registered && parse_accelerator(settings.toggle_overlay) == *kill) {
    // Parsed values are compared, so "Ctrl+K" and "CmdOrCtrl+k" clash. A toggle that failed to
    // register holds nothing, and the kill switch may then try for the same combination.
    bindings.push_back(unregistered(HotkeyAction::KillSwitch, settings.kill_switch, std::string(kAlreadyUsedBySummon)));
  } else {
    bindings.push_back(register_parsed(shortcuts, HotkeyAction::KillSwitch, settings.kill_switch, *kill,
                                       press(HotkeyAction::KillSwitch)));
  }

  for (const auto& binding : bindings) log_binding(binding);
  return bindings;
}

std::optional<HotkeyAction> action_for_press(const Accelerator& pressed, const HotkeySettings& settings) {
  // Canonical texts are compared, so the order and spelling of modifiers in the settings do not
  // matter.
  const std::string pressed_text = canonical_text(pressed);
  for (const auto& [action, accelerator] : {std::pair{HotkeyAction::ToggleOverlay, &settings.toggle_overlay},
                                            std::pair{HotkeyAction::KillSwitch, &settings.kill_switch}}) {
    const auto parsed = parse_accelerator(*accelerator);
    if (parsed && canonical_text(*parsed) == pressed_text) return action;
  }
  return std::nullopt;
}

}  // namespace tavik::hotkeys
