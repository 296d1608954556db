/*
 * Checks the way from accelerator text to a parsed shortcut and on to its two written forms, the
 * canonical text and the X11 accelerator. Different spellings of one combination must parse to
 * equal values, and text without exactly one key at its end is refused as invalid input.
 */
#include "shell/shortcut.hpp"

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

TEST(ParseShortcut, ReadsAcceleratorsIntoCanonicalAndX11Forms) {
  struct Case {
    std::string_view accelerator;
    std::string_view canonical;
    std::string_view x11;
  };
  // Modifiers are written in the fixed order Control, Alt, Shift, whatever order they were typed
  // in. Cmd alone means Super, while CommandOrControl means Control. A function key may stand
  // without a modifier.
  const Case cases[] = {
      {"CommandOrControl+Space", "Control+Space", "<Control>space"},
      {"CommandOrControl+Alt+K", "Control+Alt+K", "<Control><Alt>k"},
      {"ctrl + alt + k", "Control+Alt+K", "<Control><Alt>k"},
      {"Shift+Alt+CmdOrCtrl+F12", "Control+Alt+Shift+F12", "<Control><Alt><Shift>F12"},
      {"Super+Escape", "Super+Escape", "<Super>Escape"},
      {"Cmd+Esc", "Super+Escape", "<Super>Escape"},
      {"Alt+KeyQ", "Alt+Q", "<Alt>q"},
      {"Control+Digit7", "Control+7", "<Control>7"},
      {"Ctrl+PageDown", "Control+PageDown", "<Control>Page_Down"},
      {"Ctrl+ArrowUp", "Control+Up", "<Control>Up"},
      {"Option+/", "Alt+Slash", "<Alt>slash"},
      {"Ctrl+Plus", "Control+Plus", "<Control>plus"},
      {"F5", "F5", "F5"},
      {"Ctrl+Enter", "Control+Enter", "<Control>Return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    const auto shortcut = parse_shortcut(c.accelerator);
    ASSERT_TRUE(shortcut.has_value()) << shortcut.error().message();
    EXPECT_EQ(canonical_text(*shortcut), c.canonical);
    EXPECT_EQ(x11_accelerator(*shortcut), c.x11);
    // The canonical text must parse back to the same shortcut, so it can stand in for what the
    // user typed.
    EXPECT_EQ(parse_shortcut(canonical_text(*shortcut)), shortcut);
  }
}

TEST(ParseShortcut, RefusesTextThatNamesNoShortcut) {
  // The key comes last and only once, so "K+Ctrl" and "Ctrl+K+L" fail. The plus key has to be
  // spelled "Plus", since "Ctrl++" is refused. Spaces around a name are fine, a tab is not.
  const std::string_view cases[] = {
      "",       "   ",      "Alt+Nope", "Ctrl+", "+K",  "Ctrl++",  "Ctrl+Alt",
      "K+Ctrl", "Ctrl+K+L", "F0",       "F25",   "F05", "Hyper+K", "Ctrl\t+K",
  };
  for (const auto accelerator : cases) {
    const auto shortcut = parse_shortcut(accelerator);
    ASSERT_FALSE(shortcut.has_value()) << accelerator;
    EXPECT_EQ(shortcut.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_EQ(parse_shortcut("Alt+Nope").error().message(), "\"Nope\" is not a key");
}

TEST(ParseShortcut, SameCombinationInOtherWordsIsEqual) {
  EXPECT_EQ(parse_shortcut("commandorcontrol+space"), parse_shortcut("Ctrl+Space"));
  EXPECT_EQ(parse_shortcut("Alt+Shift+A"), parse_shortcut("shift+alt+a"));
  EXPECT_NE(parse_shortcut("Ctrl+Space"), parse_shortcut("Super+Space"));
}

}  // namespace
}  // namespace tavik::shell
