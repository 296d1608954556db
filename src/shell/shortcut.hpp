#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavik::shell {

// A global keyboard shortcut: modifiers and one key.
//
// Accelerator texts are modifiers and a key joined by "+", e.g. "CommandOrControl+Alt+K". Names ignore
// ASCII case and spaces around them. Modifiers: CommandOrControl (CmdOrCtrl), Control (Ctrl), Alt (Option),
// Shift, Super (Command, Cmd, Meta); on Linux CommandOrControl is Control and Command is Super. Keys: A-Z,
// 0-9, F1-F24, Space, Enter (Return), Tab, Escape (Esc), Backspace, Delete (Del), Insert, Home, End, PageUp,
// PageDown, Up, Down, Left, Right (also ArrowUp...), PrintScreen, Plus, Minus (-), Equal (=), Comma (,),
// Period (.), Slash (/), Backslash, Semicolon (;), Quote ('), Backquote (`), BracketLeft ([),
// BracketRight (]).
struct Shortcut {
  enum Modifier : std::uint8_t { Control = 1, Alt = 2, Shift = 4, Super = 8 };

  std::uint8_t modifiers = 0;
  std::string key;  // the key's canonical name: "K", "Space", "F5"

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Reads an accelerator text. Fails with invalid_input naming what does not read.
Result<Shortcut> parse_shortcut(std::string_view accelerator);

// "Control+Alt+K": modifiers in the order Control, Alt, Shift, Super, then the key. Equal shortcuts have
// equal texts, and the text parses back to the same shortcut.
std::string canonical_text(const Shortcut& shortcut);

// The form X11 key grabs take: "<Control><Alt>k".
std::string x11_accelerator(const Shortcut& shortcut);

}  // namespace tavik::shell
