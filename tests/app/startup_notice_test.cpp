/*
 * Checks the text a user reads at startup, built from three facts: the hotkey bindings, the tray
 * state and the process id. A table pairs those facts with fragments the notice must or must not
 * hold, so wording outside the fragments can change freely. A second test pins how accelerator
 * strings are spelled for the reader.
 */
#include "app/startup_notice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik {
namespace {

using hotkeys::HotkeyAction;
using hotkeys::HotkeyBinding;
using ::testing::HasSubstr;
using ::testing::Not;

const HotkeyBinding kToggleBound{HotkeyAction::ToggleOverlay, "CommandOrControl+Space", true, std::nullopt};
const HotkeyBinding kStopBound{HotkeyAction::KillSwitch, "CommandOrControl+Alt+K", true, std::nullopt};
// A failed binding carries its reason, which the notice must repeat after the shortcut's name.
const HotkeyBinding kToggleTaken{HotkeyAction::ToggleOverlay, "CommandOrControl+Space", false,
                                 "Another application already uses this shortcut."};

TEST(StartupNotice, SaysHowToSummonAndHowToQuitForEachTrayState) {
  struct Case {
    std::vector<HotkeyBinding> bindings;
    TrayPresence tray;
    std::vector<std::string> says;
    // Guards against advice that does not fit the case, such as a `kill` hint while the tray icon
    // offers Quit.
    std::vector<std::string> never;
  };
  // A fragment ending in a newline also pins where its line ends. Cases without kStopBound leave
  // out the emergency stop; the third checks that it goes unmentioned.
  const std::vector<Case> cases = {
      {{kToggleBound, kStopBound},
       TrayPresence::Shown,
       {"Tavik is running. Press Ctrl+Space to show or hide the overlay.\n", "Ctrl+Alt+K is the emergency stop",
        "Its icon in the notification area has the settings and Quit.\n"},
       {"kill 4242"}},
      {{kToggleBound, kStopBound},
       TrayPresence::NoHost,
       {"No notification area is running on this desktop, so there is no tray icon: quit with Ctrl+C in this "
        "terminal or with `kill 4242`.\n"},
       {"Its icon"}},
      {{kToggleBound},
       TrayPresence::TurnedOff,
       {"The tray icon is turned off in the settings: quit with"},
       {"emergency"}},
      {{kToggleBound}, TrayPresence::Failed, {"The tray icon could not be made (see the log): quit with"}, {}},
      {{kToggleTaken, kStopBound},
       TrayPresence::Shown,
       {"Tavik is running. Its shortcut Ctrl+Space could not be bound: Another application already uses this "
        "shortcut.\n",
        "Open the overlay from the tray icon's menu"},
       {"Press Ctrl+Space"}},
      {{kToggleTaken},
       TrayPresence::NoHost,
       {"Choose another shortcut in the settings and start Tavik again.\n", "kill 4242"},
       {"tray icon's menu"}},
  };
  for (const Case& c : cases) {
    const std::string notice = startup_notice(StartupFacts{.bindings = c.bindings, .tray = c.tray, .process_id = 4242});
    for (const std::string& text : c.says) EXPECT_THAT(notice, HasSubstr(text)) << notice;
    for (const std::string& text : c.never) EXPECT_THAT(notice, Not(HasSubstr(text))) << notice;
    EXPECT_EQ(notice.back(), '\n');
  }
}

TEST(StartupNotice, WritesAcceleratorsAsTheyAreRead) {
  EXPECT_EQ(readable_accelerator("CommandOrControl+Space"), "Ctrl+Space");
  // Modifiers come out in a fixed order whatever the input's: super, shift, alt becomes Alt,
  // Shift, Super, and f5 is capitalised.
  EXPECT_EQ(readable_accelerator("super+shift+alt+f5"), "Alt+Shift+Super+F5");
  EXPECT_EQ(readable_accelerator("Hyper+Q"), "Hyper+Q");
}

}  // namespace
}  // namespace tavik
