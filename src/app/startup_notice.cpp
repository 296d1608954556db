/*
 * Builds the terminal text in order: the overlay shortcut, the emergency stop, then how to quit.
 * Each part is chosen from the binding results and tray state in the facts passed in, so those
 * must be final before the call. Accelerators pass through the formatter first, which falls back
 * to the raw text when parsing fails.
 */
#include "app/startup_notice.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hotkeys/accelerator.hpp"

namespace tavik {

std::string readable_accelerator(std::string_view accelerator) {
  const auto parsed = hotkeys::parse_accelerator(accelerator);
  if (!parsed) return std::string(accelerator);
  // Modifiers come out in this fixed order, however the accelerator was written.
  std::string text;
  if (parsed->modifiers.control) text += "Ctrl+";
  if (parsed->modifiers.alt) text += "Alt+";
  if (parsed->modifiers.shift) text += "Shift+";
  if (parsed->modifiers.super) text += "Super+";
  return text + parsed->key;
}

std::string startup_notice(const StartupFacts& facts) {
  // Gives the first binding for the action, or null when there is none; the pointer refers into
  // `facts.bindings`.
  const auto binding_for = [&](hotkeys::HotkeyAction action) -> const hotkeys::HotkeyBinding* {
    const auto found = std::ranges::find(facts.bindings, action, &hotkeys::HotkeyBinding::action);
    return found == facts.bindings.end() ? nullptr : &*found;
  };
  const bool tray_shown = facts.tray == TrayPresence::Shown;

  // No newline yet: each of the three branches below finishes this line.
  std::string notice = "Tavik is running.";
  if (const auto* toggle = binding_for(hotkeys::HotkeyAction::ToggleOverlay); toggle && toggle->registered) {
    notice += fmt::format(" Press {} to show or hide the overlay.\n", readable_accelerator(toggle->accelerator));
  } else if (toggle) {
    notice += fmt::format(" Its shortcut {} could not be bound: {}\n", readable_accelerator(toggle->accelerator),
                          toggle->problem.value_or("the desktop refused it."));
    notice += tray_shown ? "Open the overlay from the tray icon's menu, and choose another shortcut in the settings.\n"
                         : "Choose another shortcut in the settings and start Tavik again.\n";
  } else {
    notice += "\n";
  }
  // An unregistered stop key is left out, since pressing it would do nothing.
  if (const auto* stop = binding_for(hotkeys::HotkeyAction::KillSwitch); stop && stop->registered) {
    notice += fmt::format("{} is the emergency stop: it blocks every AI request and capture.\n",
                          readable_accelerator(stop->accelerator));
  }

  // Shared ending of the three cases without an icon; it brings their newline.
  const std::string how_to_quit =
      fmt::format("quit with Ctrl+C in this terminal or with `kill {}`.\n", facts.process_id);
  switch (facts.tray) {
    case TrayPresence::Shown: notice += "Its icon in the notification area has the settings and Quit.\n"; break;
    case TrayPresence::TurnedOff: notice += "The tray icon is turned off in the settings: " + how_to_quit; break;
    case TrayPresence::NoHost:
      notice += "No notification area is running on this desktop, so there is no tray icon: " + how_to_quit;
      break;
    case TrayPresence::Failed: notice += "The tray icon could not be made (see the log): " + how_to_quit; break;
  }
  return notice;
}

}  // namespace tavik
