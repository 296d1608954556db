#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavik::hotkeys {

struct Modifiers {
  bool control = false;  // also what CommandOrControl means on this desktop
  bool alt = false;
  bool shift = false;
  bool super = false;  // the logo key; Command, Cmd and Meta name it too
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// One global shortcut: modifiers and one key. Equal values denote the same combination however they were
// written.
struct Accelerator {
  Modifiers modifiers;
  std::string key;  // canonical key name: "K", "7", "F5", "Space", "PageUp", "Minus", ...
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads the settings notation: names joined by "+", any modifiers first (CommandOrControl, CmdOrCtrl,
// Control, Ctrl, Alt, Option, Shift, Super, Meta, Command, Cmd), then exactly one key (a letter, a digit,
// F1 to F24, Space, Tab, Enter/Return, Escape/Esc, Backspace, Delete/Del, Insert, Home, End, PageUp,
// PageDown, Up/Down/Left/Right (also ArrowUp...), Plus, Minus, Equal, Comma, Period, Slash, Semicolon,
// Quote, Backquote, BracketLeft, BracketRight, Backslash, PrintScreen, Pause, or one of - = , . / ; ' ` [ ] \).
// Names ignore ASCII case; spaces and tabs around a name are ignored. A repeated modifier, a missing or
// second key, or an unknown name makes the text not a shortcut.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// One text per combination: "Control+Alt+Shift+Super+Key" with only the modifiers held.
std::string canonical_text(const Accelerator& accelerator);

// The same combination in the X key-grab notation: "<Ctrl><Alt>k", "<Shift>F5", "<Super>Page_Up".
std::string keybinder_accelerator(const Accelerator& accelerator);

// Why the desktop will not let the program have this combination, when it is one it keeps for itself.
// Looks at the text, not the parsed shortcut, so it also answers for texts that do not parse.
std::optional<std::string_view> reserved_shortcut_problem(std::string_view accelerator);

// Whether two accelerator texts denote the same combination: equal parsed shortcuts, or, when either
// does not parse, equal texts ignoring ASCII case.
bool same_shortcut(std::string_view a, std::string_view b);

// "`Alt+Nope` is not a valid shortcut.", quoting no more than the start of a long text.
std::string not_valid_problem(std::string_view accelerator);

// The longest shortcut text kept: the longest real one ("Ctrl+Shift+Alt+Super+Print") is far shorter.
inline constexpr std::size_t kMaxAcceleratorCharacters = 100;

// Fails with invalid_input when the text is longer than kMaxAcceleratorCharacters.
Result<void> check_accelerator_length(std::string_view accelerator);

// The check the settings window makes before saving an accelerator; registers nothing. Fails with
// invalid_input and the text to show.
Result<void> validate_hotkey(std::string_view accelerator);

}  // namespace tavik::hotkeys
