/*
 * Checks how the two configured hotkeys, the overlay toggle and the kill switch, are bound to
 * global shortcuts and reported. bind_all releases earlier shortcuts, then tries the toggle and
 * after it the kill switch, returning one HotkeyBinding for each. A fake stands in for the
 * desktop: it can hold combinations elsewhere, fail on release and simulate presses. Tests compare
 * the returned bindings with what the fake holds and with the actions its presses trigger.
 */
#include "hotkeys/bindings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_global_shortcuts.hpp"

namespace tavik::hotkeys {
namespace {

using testing::FakeGlobalShortcuts;

// Expected result for a hotkey that was grabbed: registered is true and there is no problem. The
// accelerator stays as the settings wrote it, not in canonical form.
HotkeyBinding live(HotkeyAction action, std::string accelerator) {
  return {action, std::move(accelerator), true, std::nullopt};
}
// Expected result for a hotkey that was not grabbed; the problem is the complete text reported for
// it.
HotkeyBinding refused(HotkeyAction action, std::string accelerator, std::string problem) {
  return {action, std::move(accelerator), false, std::move(problem)};
}

constexpr auto kToggle = HotkeyAction::ToggleOverlay;
constexpr auto kKill = HotkeyAction::KillSwitch;

// The kill switch is called "Already used" only when the toggle went live on the same combination.
// If the toggle was itself refused, the kill switch is tried on its own and gets its own reason,
// as in the rows where the combination is taken elsewhere or the same unparsable text is given
// twice. The held lists use canonical text in alphabetical order, so "Control+Alt+K" precedes
// "Control+Space" although the toggle is bound first.
TEST(BindAll, ReportsEachHotkeyAndHoldsOnlyTheLiveOnes) {
  const struct {
    const char* name;
    std::string toggle;
    std::string kill;
    std::string taken;  // held by another application, when not empty
    std::vector<HotkeyBinding> bindings;
    std::vector<std::string> held;
  } cases[] = {
      {"defaults",
       "CommandOrControl+Space",
       "CommandOrControl+Alt+K",
       "",
       {live(kToggle, "CommandOrControl+Space"), live(kKill, "CommandOrControl+Alt+K")},
       {"Control+Alt+K", "Control+Space"}},
      {"kill switch on the toggle's combination, written differently",
       "CommandOrControl+Space",
       "ctrl+SPACE",
       "",
       {live(kToggle, "CommandOrControl+Space"), refused(kKill, "ctrl+SPACE", "Already used by Summon Tavik.")},
       {"Control+Space"}},
      {"taken by another application",
       "CommandOrControl+Space",
       "Ctrl+Alt+K",
       "Control+Alt+K",
       {live(kToggle, "CommandOrControl+Space"),
        refused(kKill, "Ctrl+Alt+K", "Another application is already using this shortcut (BadAccess).")},
       {"Control+Space"}},
      {"the toggle's combination taken elsewhere: the kill switch meets the same refusal",
       "Ctrl+Space",
       "Control+Space",
       "Control+Space",
       {refused(kToggle, "Ctrl+Space", "Another application is already using this shortcut (BadAccess)."),
        refused(kKill, "Control+Space", "Another application is already using this shortcut (BadAccess).")},
       {}},
      {"reserved",
       "CommandOrControl+Space",
       "Ctrl+Alt+Del",
       "",
       {live(kToggle, "CommandOrControl+Space"),
        refused(kKill, "Ctrl+Alt+Del", "Linux desktops reserve Ctrl+Alt+Del.")},
       {"Control+Space"}},
      {"not a shortcut, kept as written",
       " Alt+Nope",
       "CommandOrControl+Alt+K",
       "",
       {refused(kToggle, " Alt+Nope", "` Alt+Nope` is not a valid shortcut."), live(kKill, "CommandOrControl+Alt+K")},
       {"Control+Alt+K"}},
      {"the same unparsable text twice",
       "Alt+Nope",
       "alt+nope",
       "",
       {refused(kToggle, "Alt+Nope", "`Alt+Nope` is not a valid shortcut."),
        refused(kKill, "alt+nope", "`alt+nope` is not a valid shortcut.")},
       {}},
  };
  for (const auto& c : cases) {
    FakeGlobalShortcuts shortcuts;
    // The second argument is the desktop's error, which must reappear in brackets in the refusal
    // text.
    if (!c.taken.empty()) shortcuts.hold_elsewhere(c.taken, "BadAccess");
    const auto bindings = bind_all(shortcuts, {c.toggle, c.kill}, [](HotkeyAction) {});
    EXPECT_EQ(bindings, c.bindings) << c.name;
    EXPECT_EQ(shortcuts.held(), c.held) << c.name;
  }
}

TEST(BindAll, APressReachesItsActionOnce) {
  FakeGlobalShortcuts shortcuts;
  std::vector<HotkeyAction> actions;
  bind_all(shortcuts, {"CommandOrControl+Space", "CommandOrControl+Alt+K"},
           [&](HotkeyAction action) { actions.push_back(action); });

  // Presses are matched by combination and not by spelling: the hotkey was bound as
  // "CommandOrControl+Space". press answers false when nothing is bound to the combination, and
  // then no action is added.
  EXPECT_TRUE(shortcuts.press("Ctrl+Space"));
  EXPECT_TRUE(shortcuts.press("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts.press("Ctrl+Alt+J"));
  EXPECT_EQ(actions, (std::vector{kToggle, kKill}));
}

// The two texts differ in spelling but name one combination. The kill switch is refused, so a
// single press must give one action and not two.
TEST(BindAll, AKillSwitchOnTheToggleCombinationOnlyToggles) {
  FakeGlobalShortcuts shortcuts;
  std::vector<HotkeyAction> actions;
  bind_all(shortcuts, {"Ctrl+K", "control+k"}, [&](HotkeyAction action) { actions.push_back(action); });

  ASSERT_TRUE(shortcuts.press("Ctrl+K"));
  EXPECT_EQ(actions, std::vector{kToggle});
}

// "Ctrl+Space" can go live again only because the first call's grab is released before the second
// call binds. The old "Ctrl+Alt+K" must be gone from the held list. The count is 2 because each
// bind_all releases once, even the first, when nothing is held yet.
TEST(BindAll, ReleasesThePreviousShortcutsFirst) {
  FakeGlobalShortcuts shortcuts;
  bind_all(shortcuts, {"Ctrl+Space", "Ctrl+Alt+K"}, [](HotkeyAction) {});
  const auto bindings = bind_all(shortcuts, {"Ctrl+Space", "Ctrl+Alt+J"}, [](HotkeyAction) {});

  EXPECT_EQ(shortcuts.unregister_all_calls(), 2);
  EXPECT_EQ(bindings, (std::vector{live(kToggle, "Ctrl+Space"), live(kKill, "Ctrl+Alt+J")}));
  EXPECT_EQ(shortcuts.held(), (std::vector<std::string>{"Control+Alt+J", "Control+Space"}));
}

// A failed release neither stops the binding nor shows up in the results: both hotkeys still go
// live.
TEST(BindAll, GoesOnWhenReleasingFails) {
  FakeGlobalShortcuts shortcuts;
  shortcuts.fail_unregister_all("display gone");
  const auto bindings = bind_all(shortcuts, {"Ctrl+Space", "Ctrl+Alt+K"}, [](HotkeyAction) {});

  EXPECT_EQ(bindings, (std::vector{live(kToggle, "Ctrl+Space"), live(kKill, "Ctrl+Alt+K")}));
}

// The combination is both reserved and held elsewhere, so the message shows which check answered
// first. The second text adds an unknown key to the reserved combination and still gets the
// reserved message, not the one for invalid shortcuts.
TEST(RegisterShortcut, ReservedComesBeforeParsingAndTheDesktop) {
  FakeGlobalShortcuts shortcuts;
  shortcuts.hold_elsewhere("Ctrl+Alt+Delete", "BadAccess");
  const auto noop = [] {};

  EXPECT_EQ(register_shortcut(shortcuts, kKill, "Ctrl+Alt+Delete", noop),
            refused(kKill, "Ctrl+Alt+Delete", "Linux desktops reserve Ctrl+Alt+Del."));
  // Reserved although it does not parse.
  EXPECT_EQ(register_shortcut(shortcuts, kKill, "Ctrl+Alt+Delete+Nope", noop),
            refused(kKill, "Ctrl+Alt+Delete+Nope", "Linux desktops reserve Ctrl+Alt+Del."));
  // held() leaves out what hold_elsewhere planted, so an empty list means that neither call
  // grabbed anything.
  EXPECT_TRUE(shortcuts.held().empty());
}

// Comparing the dumped text instead of parsed JSON makes member order part of the check, and shows
// that a missing problem is written as null and not left out.
TEST(HotkeyBindingJson, HasItsMembersInOrderWithNullForNoProblem) {
  EXPECT_EQ(to_json(live(kToggle, "CommandOrControl+Space")).dump(),
            R"({"action":"toggleOverlay","accelerator":"CommandOrControl+Space","registered":true,"problem":null})");
  EXPECT_EQ(to_json(refused(kKill, "ctrl+space", "Already used by Summon Tavik.")).dump(),
            R"({"action":"killSwitch","accelerator":"ctrl+space","registered":false,)"
            R"("problem":"Already used by Summon Tavik."})");
}

// With "ctrl+k" and "Control+K" both settings match the press, and the toggle wins. With "Ctrl+K+"
// the toggle's text does not parse, so it is passed over and the kill switch matches. A press that
// matches neither gives no action.
TEST(ActionForPress, MatchesTheToggleFirstAndSkipsTextsThatDoNotParse) {
  const struct {
    std::string pressed;
    HotkeySettings settings;
    std::optional<HotkeyAction> action;
  } cases[] = {
      {"Control+Space", {"CommandOrControl+Space", "CommandOrControl+Alt+K"}, kToggle},
      {"Control+Alt+K", {"CommandOrControl+Space", "CommandOrControl+Alt+K"}, kKill},
      {"Control+Alt+J", {"CommandOrControl+Space", "CommandOrControl+Alt+K"}, std::nullopt},
      {"Control+K", {"ctrl+k", "Control+K"}, kToggle},
      {"Control+K", {"Ctrl+K+", "Control+K"}, kKill},
  };
  for (const auto& c : cases) {
    const auto pressed = parse_accelerator(c.pressed);
    ASSERT_TRUE(pressed);
    EXPECT_EQ(action_for_press(*pressed, c.settings), c.action) << c.pressed;
  }
}

}  // namespace
}  // namespace tavik::hotkeys
