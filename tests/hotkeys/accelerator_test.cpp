/*
 * Checks how shortcut text typed by a user is read, rewritten and judged. parse_accelerator turns
 * text into a value or nothing, and that value is written out either in the settings notation or
 * in the bracketed form used for grabbing keys. The other functions work from raw text: one spots
 * reserved combinations, one compares two shortcuts, and validate_hotkey gives the message to
 * show. The tests are tables of inputs and expected answers.
 */
#include "hotkeys/accelerator.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavik::hotkeys {
namespace {

// Modifiers come out in the fixed order Control, Alt, Shift, Super, however they were typed:
// "Alt+Shift+Ctrl+1" becomes "Control+Alt+Shift+1", and "Cmd+Shift+F1" becomes "Shift+Super+F1".
// The two output forms name some keys differently, so "Ctrl+-" gives "Control+Minus" but
// "<Ctrl>minus", and "Super+Return" gives "Super+Enter" but "<Super>Return".
TEST(ParseAccelerator, ReadsModifierSynonymsKeysAndCase) {
  const struct {
    std::string text;
    std::string canonical;
    std::string grab;
  } cases[] = {
      {"CommandOrControl+Space", "Control+Space", "<Ctrl>space"},
      {"CommandOrControl+Alt+K", "Control+Alt+K", "<Ctrl><Alt>k"},
      {"CmdOrCtrl+Shift+a", "Control+Shift+A", "<Ctrl><Shift>a"},
      {"Ctrl+Alt+K", "Control+Alt+K", "<Ctrl><Alt>k"},
      {"control+alt+k", "Control+Alt+K", "<Ctrl><Alt>k"},
      {"COMMANDORCONTROL+ALT+K", "Control+Alt+K", "<Ctrl><Alt>k"},
      {"Alt+Shift+Ctrl+1", "Control+Alt+Shift+1", "<Ctrl><Alt><Shift>1"},
      {"Option+Esc", "Alt+Escape", "<Alt>Escape"},
      {"Super+Return", "Super+Enter", "<Super>Return"},
      {"Meta+Enter", "Super+Enter", "<Super>Return"},
      {"Command+Space", "Super+Space", "<Super>space"},
      {"Cmd+Shift+F1", "Shift+Super+F1", "<Shift><Super>F1"},
      {" Ctrl + Space ", "Control+Space", "<Ctrl>space"},
      {"Ctrl+\tspace", "Control+Space", "<Ctrl>space"},
      {"F12", "F12", "F12"},
      {"Control+f24", "Control+F24", "<Ctrl>F24"},
      {"Ctrl+F10", "Control+F10", "<Ctrl>F10"},
      {"Ctrl+PageUp", "Control+PageUp", "<Ctrl>Page_Up"},
      {"Ctrl+pagedown", "Control+PageDown", "<Ctrl>Page_Down"},
      {"Alt+ArrowLeft", "Alt+Left", "<Alt>Left"},
      {"Ctrl+Backspace", "Control+Backspace", "<Ctrl>BackSpace"},
      {"Shift+Del", "Shift+Delete", "<Shift>Delete"},
      {"Ctrl+Plus", "Control+Plus", "<Ctrl>plus"},
      {"Ctrl+-", "Control+Minus", "<Ctrl>minus"},
      {"Ctrl+`", "Control+Backquote", "<Ctrl>grave"},
      {"Ctrl+'", "Control+Quote", "<Ctrl>apostrophe"},
      {"Ctrl+\\", "Control+Backslash", "<Ctrl>backslash"},
      {"Ctrl+[", "Control+BracketLeft", "<Ctrl>bracketleft"},
      {"Super+PrintScreen", "Super+PrintScreen", "<Super>Print"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(canonical_text(*parsed), c.canonical) << c.text;
    EXPECT_EQ(keybinder_accelerator(*parsed), c.grab) << c.text;
    // The canonical text must parse back to an equal value, so storing it in place of what was
    // typed keeps the same shortcut.
    EXPECT_EQ(parse_accelerator(canonical_text(*parsed)), parsed) << c.text;
  }
}

// A plus sign is only a separator, so "Ctrl++" has empty parts and is refused; the key itself is
// written "Plus". Function keys run from F1 to F24, with no leading zero and nothing after the
// number.
TEST(ParseAccelerator, RefusesTextsThatAreNotOneShortcut) {
  // The last entry passes its length, 7, to keep the zero byte after the six characters of
  // "Ctrl+K". Without the length the string would end at that byte and be a valid shortcut.
  const std::string cases[] = {
      "",
      "   ",
      "+",
      "Ctrl+",
      "+K",
      "Ctrl++",
      "Ctrl+Shift",        // no key
      "Alt+Nope",          // no such key
      "K+Ctrl",            // key before a modifier
      "Ctrl+K+J",          // two keys
      "Ctrl+Ctrl+K",       // a modifier twice
      "Ctrl+CmdOrCtrl+K",  // two names of one modifier
      "Hyper+K",           // not a modifier here
      "Ctrl K",            // not joined by "+"
      "Ctrl+F0",
      "Ctrl+F25",
      "Ctrl+F01",
      "Ctrl+F1x",
      "Ctrl+\xC3\xA9",  // non-ASCII letter
      "Ctrl+\xFF",      // not UTF-8
      "Ctrl+Space\n",   // only spaces and tabs are ignored
      std::string("Ctrl+K\0", 7),
  };
  for (const auto& text : cases) EXPECT_EQ(parse_accelerator(text), std::nullopt) << '"' << text << '"';
}

// Matching is done on the text, ignoring case and the spaces around the parts, and knows the
// modifier synonyms. An added Shift does not free the Delete combination, while leaving out Ctrl
// does. Text that matches nothing, the empty string included, gives no problem.
TEST(ReservedShortcutProblem, NamesTheCombinationsTheDesktopKeeps) {
  const std::string del = "Linux desktops reserve Ctrl+Alt+Del.";
  const std::string backspace = "X11 reserves Ctrl+Alt+Backspace to end the session.";
  const struct {
    std::string accelerator;
    std::optional<std::string> problem;
  } cases[] = {
      {"Control+Alt+Delete", del},
      {"control+alt+delete", del},
      {"CommandOrControl+Alt+Delete", del},
      {"CmdOrCtrl+Alt+Del", del},
      {"CTRL + ALT + DEL", del},
      {"Shift+Control+Alt+Delete", del},
      {"Ctrl+Alt+Backspace", backspace},
      {"commandorcontrol + alt + backspace", backspace},
      {"Ctrl+Alt+\tDelete", std::nullopt},  // only U+0020 is removed before matching
      {"Alt+Delete", std::nullopt},
      {"Ctrl+Shift+Escape", std::nullopt},
      {"CommandOrControl+Space", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto problem = reserved_shortcut_problem(c.accelerator);
    // The answer is turned into an optional std::string so that both sides of the comparison have
    // the same type.
    EXPECT_EQ(problem ? std::optional<std::string>(*problem) : std::nullopt, c.problem) << c.accelerator;
  }
}

// When both texts parse, their values decide, so "Ctrl+Alt+K" equals "Alt+Control+k" despite the
// different order. For "Ctrl+K" and "ctrl+k+" the second does not parse, so the texts are compared
// without regard to case, and the extra plus sign makes them differ.
TEST(SameShortcut, ComparesParsedShortcutsElseTextsIgnoringCase) {
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"CommandOrControl+Space", "ctrl+SPACE", true},
      {"Ctrl+Alt+K", "Alt+Control+k", true},
      {"Ctrl+Return", "Control+Enter", true},
      {"Ctrl+K", "Ctrl+J", false},
      {"Ctrl+K", "Ctrl+Shift+K", false},
      {"Alt+Nope", "alt+NOPE", true},  // neither parses: texts compared
      {"Alt+Nope", "Alt+Nope2", false},
      {"Ctrl+K", "ctrl+k+", false},  // one parses: texts compared
      {"Ctrl + K", "Ctrl+K", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_shortcut(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// Blank text gets its own message instead of being called invalid, and blank covers Unicode white
// space as well as ASCII. A reserved combination is refused with its own reason even though it is
// well formed.
TEST(ValidateHotkey, AnswersTheTextToShowOrNothing) {
  const struct {
    std::string accelerator;
    std::optional<std::string> refusal;
  } cases[] = {
      {"", "Choose a shortcut."},
      {"   ", "Choose a shortcut."},
      {"\t\n", "Choose a shortcut."},
      {"\xC2\xA0\xE3\x80\x80", "Choose a shortcut."},  // no-break and ideographic spaces
      {"Control+Alt+Delete", "Linux desktops reserve Ctrl+Alt+Del."},
      {"Alt+Nope", "`Alt+Nope` is not a valid shortcut."},
      {" Alt+Nope ", "` Alt+Nope ` is not a valid shortcut."},      // shown as typed
      {"\xE2\x80\x8B", "`\xE2\x80\x8B` is not a valid shortcut."},  // zero-width space is not white space
      {"CommandOrControl+Space", std::nullopt},
      {"ctrl+shift+F5", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<void> result = validate_hotkey(c.accelerator);
    // An accepted shortcut carries no error, so the row ends here, before error() is read.
    if (!c.refusal) {
      EXPECT_TRUE(result) << c.accelerator;
      continue;
    }
    ASSERT_FALSE(result) << c.accelerator;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message(), *c.refusal);
  }
}

}  // namespace
}  // namespace tavik::hotkeys
