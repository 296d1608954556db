#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "hotkeys/accelerator.hpp"
#include "hotkeys/global_shortcuts.hpp"

namespace tavik::hotkeys {

enum class HotkeyAction : std::uint8_t { ToggleOverlay, KillSwitch };

// "toggleOverlay", "killSwitch".
std::string_view wire_name(HotkeyAction action);

// What became of one hotkey at the last binding.
struct HotkeyBinding {
  HotkeyAction action = HotkeyAction::ToggleOverlay;
  std::string accelerator;  // exactly as the settings hold it
  bool registered = false;
  std::optional<std::string> problem;  // why it is not live; none when registered
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// {"action":…,"accelerator":…,"registered":…,"problem":… or null}, members in that order.
nlohmann::ordered_json to_json(const HotkeyBinding& binding);

// Registers one hotkey. Never fails: a reserved combination, a text that is not a shortcut or a refusal
// of the facility becomes the binding's problem.
HotkeyBinding register_shortcut(GlobalShortcuts& shortcuts, HotkeyAction action, std::string_view accelerator,
                                GlobalShortcuts::PressHandler on_press);

using ActionHandler = std::function<void(HotkeyAction)>;

// Releases every shortcut the program holds, then binds the overlay toggle and the kill switch from the
// settings, in that order; a press of either calls `on_action` with its action. When the kill switch
// would be the toggle's combination it is left unregistered with "Already used by Summon Tavik.", so one
// key press never does both. Answers the two bindings, toggle first; logs each outcome.
std::vector<HotkeyBinding> bind_all(GlobalShortcuts& shortcuts, const HotkeySettings& settings,
                                    const ActionHandler& on_action);

// Which action a pressed combination means under `settings`: the toggle is tried first; an accelerator
// that does not parse matches nothing.
std::optional<HotkeyAction> action_for_press(const Accelerator& pressed, const HotkeySettings& settings);

}  // namespace tavik::hotkeys
