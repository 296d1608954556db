/*
 * Turns shortcut text into a set of modifiers plus one key, and writes that value back as plain
 * text or as an X key grab. parse_accelerator feeds the names before each "+" to add_modifier and
 * the remainder to canonical_key, so aliases and letter case are gone from the result and two
 * values compare directly. The writers rely on that canonical key name, which keysym_of looks up
 * again in the parser's own table. validate_hotkey chains the separate checks, and the first to
 * fail supplies the message.
 */
#include "hotkeys/accelerator.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace tavik::hotkeys {
namespace {

// One row per accepted spelling, so several rows may name one key. Rows with the same canonical
// name must agree on the keysym, because keysym_of takes the first it meets.
struct NamedKey {
  std::string_view alias;      // lower case, as matched
  std::string_view canonical;  // as the canonical text writes it
  std::string_view keysym;     // X keysym name
};

// The size must equal the number of rows: a spare element would hold empty views, and the empty
// key in "Ctrl+" would then match its alias. The "+" character has no row because the parser
// splits at it, so that key is written as a word, "Ctrl+Plus".
constexpr std::array<NamedKey, 47> kNamedKeys{{
    {"space", "Space", "space"},
    {"tab", "Tab", "Tab"},
    {"enter", "Enter", "Return"},
    {"return", "Enter", "Return"},
    {"escape", "Escape", "Escape"},
    {"esc", "Escape", "Escape"},
    {"backspace", "Backspace", "BackSpace"},
    {"delete", "Delete", "Delete"},
    {"del", "Delete", "Delete"},
    {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},
    {"end", "End", "End"},
    {"pageup", "PageUp", "Page_Up"},
    {"pagedown", "PageDown", "Page_Down"},
    {"up", "Up", "Up"},
    {"arrowup", "Up", "Up"},
    {"down", "Down", "Down"},
    {"arrowdown", "Down", "Down"},
    {"left", "Left", "Left"},
    {"arrowleft", "Left", "Left"},
    {"right", "Right", "Right"},
    {"arrowright", "Right", "Right"},
    {"plus", "Plus", "plus"},
    {"minus", "Minus", "minus"},
    {"-", "Minus", "minus"},
    {"equal", "Equal", "equal"},
    {"=", "Equal", "equal"},
    {"comma", "Comma", "comma"},
    {",", "Comma", "comma"},
    {"period", "Period", "period"},
    {".", "Period", "period"},
    {"slash", "Slash", "slash"},
    {"/", "Slash", "slash"},
    {"semicolon", "Semicolon", "semicolon"},
    {";", "Semicolon", "semicolon"},
    {"quote", "Quote", "apostrophe"},
    {"'", "Quote", "apostrophe"},
    {"backquote", "Backquote", "grave"},
    {"`", "Backquote", "grave"},
    {"bracketleft", "BracketLeft", "bracketleft"},
    {"[", "BracketLeft", "bracketleft"},
    {"bracketright", "BracketRight", "bracketright"},
    {"]", "BracketRight", "bracketright"},
    {"backslash", "Backslash", "backslash"},
    {"\\", "Backslash", "backslash"},
    {"printscreen", "PrintScreen", "Print"},
    {"pause", "Pause", "Pause"},
}};

struct Reserved {
  std::string_view pattern;  // lower case, without spaces
  std::string_view problem;
};

// What Linux desktops keep for themselves: Ctrl+Alt+Del opens the log-out dialog of the desktop (or
// restarts from a console), and Ctrl+Alt+Backspace, where it is switched on, ends the X session. "del"
// also covers "delete", and each pattern covers the CommandOrControl and CmdOrCtrl spellings.
constexpr std::array<Reserved, 4> kReserved{{
    {"control+alt+del", "Linux desktops reserve Ctrl+Alt+Del."},
    {"ctrl+alt+del", "Linux desktops reserve Ctrl+Alt+Del."},
    {"control+alt+backspace", "X11 reserves Ctrl+Alt+Backspace to end the session."},
    {"ctrl+alt+backspace", "X11 reserves Ctrl+Alt+Backspace to end the session."},
}};

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Sets the modifier `name` stands for; false when it names none or one already set.
bool add_modifier(std::string_view name, Modifiers& modifiers) {
  const std::string lowered = ascii_lowered(name);
  bool* flag = nullptr;
  if (lowered == "commandorcontrol" || lowered == "cmdorctrl" || lowered == "control" || lowered == "ctrl")
    flag = &modifiers.control;
  else if (lowered == "alt" || lowered == "option")
    flag = &modifiers.alt;
  else if (lowered == "shift")
    flag = &modifiers.shift;
  else if (lowered == "super" || lowered == "meta" || lowered == "command" || lowered == "cmd")
    flag = &modifiers.super;
  // An empty name, as in "+K", matches no branch and is refused here. So is a second spelling of a
  // modifier already held: in "Ctrl+Control+K" both names lead to the same flag, and the second
  // finds it set.
  if (flag == nullptr || *flag) return false;
  *flag = true;
  return true;
}

const NamedKey* find_named_key(std::string_view lowered) {
  for (const auto& key : kNamedKeys)
    if (key.alias == lowered) return &key;
  return nullptr;
}

// F1 to F24 written without leading zeros; 0 when `lowered` is not one of them.
int function_key_number(std::string_view lowered) {
  // The size test admits "f5" and "f24"; the test for '0' turns away "f05", which from_chars would
  // read as 5.
  if (lowered.size() < 2 || lowered.size() > 3 || lowered[0] != 'f' || lowered[1] == '0') return 0;
  int number = 0;
  const auto [end, error] = std::from_chars(lowered.data() + 1, lowered.data() + lowered.size(), number);
  // from_chars stops at the first character that is no digit, so "f1x" gives 1 but leaves `end`
  // short of the text. It also reads a minus sign, and "f-1" falls to the range test.
  if (error != std::errc() || end != lowered.data() + lowered.size() || number < 1 || number > 24) return 0;
  return number;
}

std::optional<std::string> canonical_key(std::string_view name) {
  const std::string lowered = ascii_lowered(name);
  // A lone letter or digit is taken before the function keys, so "f" is the letter key while "f1"
  // goes on to the next test.
  if (lowered.size() == 1 && ((lowered[0] >= 'a' && lowered[0] <= 'z') || (lowered[0] >= '0' && lowered[0] <= '9')))
    return std::string(1, ascii_upper(lowered[0]));
  if (const int number = function_key_number(lowered); number != 0) return fmt::format("F{}", number);
  if (const NamedKey* key = find_named_key(lowered)) return std::string(key->canonical);
  return std::nullopt;
}

// Expects the canonical spelling, not an alias: "PageUp" gives "Page_Up", while "pageup" would
// come back unchanged.
std::string_view keysym_of(std::string_view canonical) {
  for (const auto& key : kNamedKeys)
    if (key.canonical == canonical) return key.keysym;
  return canonical;  // F-keys and digits are their own keysym names; letters are lowered by the caller
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Modifiers modifiers;
  // Each round takes the name before the first "+" and drops it with the sign: "Ctrl + Shift+k"
  // yields control, then shift, and leaves "k". A key ahead of a "+" fails as an unknown modifier,
  // which is how "K+Ctrl" and "A+B" are refused.
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+')) {
    if (!add_modifier(trim_blanks(text.substr(0, plus)), modifiers)) return std::nullopt;
    text.remove_prefix(plus + 1);
  }
  auto key = canonical_key(trim_blanks(text));
  if (!key) return std::nullopt;
  return Accelerator{modifiers, std::move(*key)};
}

// The fixed order makes the text independent of how the shortcut was typed: "shift+ctrl+k" and
// "Ctrl+Shift+K" both give "Control+Shift+K".
std::string canonical_text(const Accelerator& accelerator) {
  std::string text;
  if (accelerator.modifiers.control) text += "Control+";
  if (accelerator.modifiers.alt) text += "Alt+";
  if (accelerator.modifiers.shift) text += "Shift+";
  if (accelerator.modifiers.super) text += "Super+";
  return text + accelerator.key;
}

std::string keybinder_accelerator(const Accelerator& accelerator) {
  std::string text;
  if (accelerator.modifiers.control) text += "<Ctrl>";
  if (accelerator.modifiers.alt) text += "<Alt>";
  if (accelerator.modifiers.shift) text += "<Shift>";
  if (accelerator.modifiers.super) text += "<Super>";
  // Character keys go by their lower-case keysym names ("k"), the form the grab notation documents.
  if (accelerator.key.size() == 1) return text + ascii_lower(accelerator.key[0]);
  return text.append(keysym_of(accelerator.key));
}

std::optional<std::string_view> reserved_shortcut_problem(std::string_view accelerator) {
  std::string squeezed;
  squeezed.reserve(accelerator.size());
  for (const char c : accelerator)
    if (c != ' ') squeezed.push_back(ascii_lower(c));
  // A pattern may sit behind other modifiers: "Super + Ctrl+Alt+Del" is squeezed to
  // "super+ctrl+alt+del", which contains the second pattern.
  for (const auto& reserved : kReserved)
    if (squeezed.find(reserved.pattern) != std::string::npos) return reserved.problem;
  return std::nullopt;
}

bool same_shortcut(std::string_view a, std::string_view b) {
  const auto parsed_a = parse_accelerator(a);
  const auto parsed_b = parse_accelerator(b);
  if (parsed_a && parsed_b) return *parsed_a == *parsed_b;
  // When just one text parses the answer is false: parsing ignores ASCII case, so texts equal in
  // that sense would both have parsed.
  return equal_ignoring_ascii_case(a, b);
}

std::string not_valid_problem(std::string_view accelerator) {
  return fmt::format("`{}` is not a valid shortcut.", text::short_prefix(accelerator));
}

Result<void> check_accelerator_length(std::string_view accelerator) {
  if (text::count_characters(accelerator) <= kMaxAcceleratorCharacters) return {};
  return fail(TavikError::invalid_input(
      fmt::format("A shortcut cannot be longer than {} characters.", kMaxAcceleratorCharacters)));
}

Result<void> validate_hotkey(std::string_view accelerator) {
  // Blank text is tested first because it would otherwise be reported as an invalid shortcut
  // instead of a choice not yet made.
  if (text::is_blank(accelerator)) return fail(TavikError::invalid_input("Choose a shortcut."));
  TAVIK_TRY_VOID(check_accelerator_length(accelerator));
  // A reserved combination such as "Ctrl+Alt+Del" parses without trouble, so the parse below could
  // not catch it.
  if (const auto problem = reserved_shortcut_problem(accelerator))
    return fail(TavikError::invalid_input(std::string(*problem)));
  if (!parse_accelerator(accelerator)) return fail(TavikError::invalid_input(not_valid_problem(accelerator)));
  return {};
}

}  // namespace tavik::hotkeys
