/*
 * Reads a shortcut written as text into a set of modifier bits and one key name, and writes it out
 * again in two spellings. Parsing splits at "+", lowers each part and looks it up among the
 * modifiers or, for the last part, the keys. The key is stored under its canonical name, and both
 * writers rely on that: one prints it as it is, the other translates it to an X11 name. Different
 * spellings of one combination therefore give equal texts.
 */
#include "shell/shortcut.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tavik::shell {
namespace {

// Parsing matches the aliases and never the canonical name, so each row also lists its canonical
// name in lower case; without that, canonical text would not parse back. Aliases must be lower
// case, and unused slots stay empty.
struct NamedKey {
  std::string_view canonical;
  std::string_view x11_name;  // the X keysym name
  std::array<std::string_view, 3> aliases;
};

// Keys other than letters, digits and function keys.
constexpr NamedKey kNamedKeys[] = {
    {"Space", "space", {"space"}},
    {"Enter", "Return", {"enter", "return"}},
    {"Tab", "Tab", {"tab"}},
    {"Escape", "Escape", {"escape", "esc"}},
    {"Backspace", "BackSpace", {"backspace"}},
    {"Delete", "Delete", {"delete", "del"}},
    {"Insert", "Insert", {"insert"}},
    {"Home", "Home", {"home"}},
    {"End", "End", {"end"}},
    {"PageUp", "Page_Up", {"pageup"}},
    {"PageDown", "Page_Down", {"pagedown"}},
    {"Up", "Up", {"up", "arrowup"}},
    {"Down", "Down", {"down", "arrowdown"}},
    {"Left", "Left", {"left", "arrowleft"}},
    {"Right", "Right", {"right", "arrowright"}},
    {"PrintScreen", "Print", {"printscreen", "printscr"}},
    {"Plus", "plus", {"plus"}},
    {"Minus", "minus", {"minus", "-"}},
    {"Equal", "equal", {"equal", "="}},
    {"Comma", "comma", {"comma", ","}},
    {"Period", "period", {"period", "."}},
    {"Slash", "slash", {"slash", "/"}},
    {"Backslash", "backslash", {"backslash", "\\"}},
    {"Semicolon", "semicolon", {"semicolon", ";"}},
    {"Quote", "apostrophe", {"quote", "'"}},
    {"Backquote", "grave", {"backquote", "`"}},
    {"BracketLeft", "bracketleft", {"bracketleft", "["}},
    {"BracketRight", "bracketright", {"bracketright", "]"}},
};

struct ModifierName {
  std::string_view name;
  Shortcut::Modifier modifier;
};

// Matched against lowered text, so the names must be lower case. Several names share one modifier:
// "cmdorctrl" gives Control, but "cmd" alone gives Super.
constexpr ModifierName kModifierNames[] = {
    {"commandorcontrol", Shortcut::Control},
    {"cmdorctrl", Shortcut::Control},
    {"commandorctrl", Shortcut::Control},
    {"cmdorcontrol", Shortcut::Control},
    {"control", Shortcut::Control},
    {"ctrl", Shortcut::Control},
    {"alt", Shortcut::Alt},
    {"option", Shortcut::Alt},
    {"shift", Shortcut::Shift},
    {"super", Shortcut::Super},
    {"command", Shortcut::Super},
    {"cmd", Shortcut::Super},
    {"meta", Shortcut::Super},
};

// Both writers walk this list, so the order in which the modifiers were typed does not show:
// "Shift+Ctrl+A" and "Ctrl+Shift+A" both become "Control+Shift+A".
constexpr std::pair<Shortcut::Modifier, std::string_view> kModifierOrder[] = {
    {Shortcut::Control, "Control"}, {Shortcut::Alt, "Alt"}, {Shortcut::Shift, "Shift"}, {Shortcut::Super, "Super"}};

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters pass through.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::optional<Shortcut::Modifier> modifier_named(std::string_view lowered) {
  for (const auto& entry : kModifierNames) {
    if (entry.name == lowered) return entry.modifier;
  }
  return std::nullopt;
}

// The canonical key name, or nothing when the text names no key.
std::optional<std::string> key_named(std::string_view lowered) {
  if (lowered.size() == 1 && ((lowered[0] >= 'a' && lowered[0] <= 'z') || (lowered[0] >= '0' && lowered[0] <= '9'))) {
    // Digits come before the letters in ASCII, so this one comparison tells them apart.
    return std::string(1, static_cast<char>(lowered[0] >= 'a' ? lowered[0] - 'a' + 'A' : lowered[0]));
  }
  if (lowered.size() == 4 && lowered.starts_with("key") && lowered[3] >= 'a' && lowered[3] <= 'z') {
    return std::string(1, static_cast<char>(lowered[3] - 'a' + 'A'));
  }
  if (lowered.size() == 6 && lowered.starts_with("digit") && lowered[5] >= '0' && lowered[5] <= '9') {
    return std::string(1, lowered[5]);
  }
  // A lone "f" was already taken as the letter above. At most two digits follow, so the number
  // stays below 100 and cannot overflow.
  if (lowered.size() >= 2 && lowered.size() <= 3 && lowered[0] == 'f') {
    int number = 0;
    for (const char c : lowered.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    // Refusing a leading zero keeps one spelling for each function key: "f5" passes, "f05" does
    // not.
    if (lowered[1] == '0' || number < 1 || number > 24) return std::nullopt;
    return fmt::format("F{}", number);
  }
  for (const auto& key : kNamedKeys) {
    for (const auto alias : key.aliases) {
      // Skips the unused alias slots, so empty text never names a key.
      if (!alias.empty() && alias == lowered) return std::string(key.canonical);
    }
  }
  return std::nullopt;
}

}  // namespace

// Accepts a key without modifiers, and a repeated modifier just sets the same bit again. The first
// bad part, from left to right, decides the error.
Result<Shortcut> parse_shortcut(std::string_view accelerator) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = accelerator.find('+', start);
    // "+" always separates, so "Ctrl++" gives "Ctrl" and two empty parts and fails; that key is
    // written "Ctrl+Plus". Empty text gives one empty part, and a trailing "+" leaves an empty
    // last one, so both fail below.
    tokens.push_back(trim_spaces(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (token.empty()) return fail(TavikError::invalid_input("a part of the shortcut is empty"));
    const std::string lowered = lower_ascii(token);
    const bool last = i + 1 == tokens.size();
    if (!last) {
      const auto modifier = modifier_named(lowered);
      if (!modifier) return fail(TavikError::invalid_input(fmt::format("\"{}\" is not a modifier", token)));
      shortcut.modifiers |= *modifier;
      continue;
    }
    // Checked before the key lookup so that "Ctrl+Shift" reports a missing key, not that "Shift"
    // is unknown.
    if (modifier_named(lowered)) return fail(TavikError::invalid_input("the shortcut has no key"));
    auto key = key_named(lowered);
    if (!key) return fail(TavikError::invalid_input(fmt::format("\"{}\" is not a key", token)));
    shortcut.key = std::move(*key);
  }
  return shortcut;
}

std::string canonical_text(const Shortcut& shortcut) {
  std::string text;
  for (const auto& [modifier, name] : kModifierOrder) {
    if (shortcut.modifiers & modifier) text.append(name).append("+");
  }
  return text + shortcut.key;
}

// Expects a key name as parse_shortcut stores it: "Ctrl+Enter" becomes "<Control>Return", and
// "Super+A" becomes "<Super>a".
std::string x11_accelerator(const Shortcut& shortcut) {
  std::string text;
  for (const auto& [modifier, name] : kModifierOrder) {
    if (shortcut.modifiers & modifier) text.append("<").append(name).append(">");
  }
  for (const auto& key : kNamedKeys) {
    if (key.canonical == shortcut.key) return text.append(key.x11_name);
  }
  // Letters are stored in upper case, but the X keysym of the unshifted key is the lower-case one.
  // Digits are unchanged by this, and names such as "F5" are longer and go out as they are.
  if (shortcut.key.size() == 1) return text + lower_ascii(shortcut.key);
  return text + shortcut.key;
}

}  // namespace tavik::shell
