/*
 * Presses global shortcuts on a test double and checks what reaches the overlay, the events, the
 * log and the shared state. bind_hotkeys ties the accelerators to the dispatcher first; the
 * handlers then work on `state`, which outlives the dispatcher. The last two tests ask the
 * dispatcher by command name instead, for the outcome of the last binding and for a check of one
 * accelerator.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/hotkeys.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using db::testing::LogCapture;
using testing::CommandTest;
using testing::Json;

TEST_F(CommandTest, TheToggleHotkeyTogglesTheOverlayWithTheWindowSettingsOfTheMoment) {
  dispatcher->bind_hotkeys(Settings{}.hotkeys);
  Settings settings;
  settings.privacy.content_protection = false;
  settings.appearance.remember_position = true;
  // Replaced after the binding on purpose: the calls below show these values only if a press reads
  // the settings then, not when it was bound.
  state->replace_settings(settings);

  ASSERT_TRUE(shortcuts.press("Ctrl+Space"));
  EXPECT_TRUE(overlay->shown());
  ASSERT_TRUE(shortcuts.press("Ctrl+Space"));
  EXPECT_FALSE(overlay->shown());
  EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"toggle cp=0 remember=1", "toggle cp=0 remember=1"}));
  EXPECT_FALSE(state->privacy().kill_switch_engaged());

  // A failing toggle has no caller to answer, so the press still counts as handled and the failure
  // shows only in the log.
  overlay->fail_with(TavikError::platform("the overlay window is missing"));
  LogCapture logs;
  ASSERT_TRUE(shortcuts.press("Ctrl+Space"));
  const std::string log = logs.take();
  EXPECT_NE(log.find("hotkey.toggle.failed"), std::string::npos) << log;
  EXPECT_NE(log.find("the overlay window is missing"), std::string::npos) << log;
}

TEST_F(CommandTest, TheKillSwitchHotkeyStopsEverythingAndOnlyEverEngages) {
  dispatcher->bind_hotkeys(Settings{}.hotkeys);
  std::stop_source turn;
  state->start_active_turn({"turn-1", runtime::AbortHandle(turn)});
  start_listening();
  overlay->set_shown(true);
  // Gives paused_until_ms a value other than 0, so the check below proves that engaging the switch
  // also clears a pause.
  state->privacy().pause_for(600);

  ASSERT_TRUE(shortcuts.press("Ctrl+Alt+K"));
  EXPECT_TRUE(state->privacy().kill_switch_engaged());
  EXPECT_EQ(state->privacy().paused_until_ms(), 0);
  EXPECT_TRUE(turn.stop_requested());
  EXPECT_FALSE(state->is_listening());
  EXPECT_FALSE(overlay->shown());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tavik:listen", "overlay:hidden", "privacy:changed"}));
  EXPECT_EQ(Json::parse(events->events().back().payload)["killSwitchEngaged"], true);

  // A second press must not release the switch. Nothing listens any more, so only the hide and the
  // privacy change are told again, without another "tavik:listen".
  ASSERT_TRUE(shortcuts.press("Ctrl+Alt+K"));
  EXPECT_TRUE(state->privacy().kill_switch_engaged());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tavik:listen", "overlay:hidden", "privacy:changed",
                                                     "overlay:hidden", "privacy:changed"}));
}

TEST_F(CommandTest, TheKillSwitchHotkeyGoesOnWhenHidingOrTellingTheWindowsFails) {
  dispatcher->bind_hotkeys(Settings{}.hotkeys);
  overlay->fail_with(TavikError::platform("no overlay"));
  events->fail_with(TavikError::platform("no web view"));
  ASSERT_TRUE(shortcuts.press("Ctrl+Alt+K"));
  EXPECT_TRUE(state->privacy().kill_switch_engaged());
  // One attempt, against two for a press that hides the overlay while nothing listens: a hide that
  // failed is not announced.
  EXPECT_EQ(events->attempts(), 1);
}

TEST_F(CommandTest, APressAfterTheDispatcherIsGoneDoesNothing) {
  dispatcher->bind_hotkeys(Settings{}.hotkeys);
  dispatcher.reset();
  EXPECT_TRUE(shortcuts.press("Ctrl+Alt+K"));
  EXPECT_FALSE(state->privacy().kill_switch_engaged());
}

TEST_F(CommandTest, GetHotkeysAnswersTheLastBinding) {
  EXPECT_EQ(ok("get_hotkeys"), Json::array());
  Settings settings;
  // Differs from the toggle's accelerator only in case, so it counts as the same shortcut. The
  // toggle keeps it, and the answer repeats the kill switch's spelling as given.
  settings.hotkeys.kill_switch = "commandorcontrol+SPACE";
  dispatcher->bind_hotkeys(settings.hotkeys);
  EXPECT_EQ(call("get_hotkeys").json,
            R"([{"action":"toggleOverlay","accelerator":"CommandOrControl+Space","registered":true,"problem":null},)"
            R"({"action":"killSwitch","accelerator":"commandorcontrol+SPACE","registered":false,)"
            R"("problem":"Already used by Summon Tavik."}])");
}

TEST_F(CommandTest, ValidateHotkeyChecksWithoutRegistering) {
  // Held by another program, yet expected to pass below: validation looks at the accelerator
  // itself and does not try to take it.
  shortcuts.hold_elsewhere("Ctrl+Alt+P", "BadAccess");
  // No `problem` means the accelerator is accepted and the command answers null. The spaced,
  // lower-case entry must get the same reserved text as its canonical spelling.
  const struct {
    const char* accelerator;
    std::optional<std::string> problem;
  } cases[] = {
      {"   ", "Choose a shortcut."},
      {"", "Choose a shortcut."},
      {"Alt+Nope", "`Alt+Nope` is not a valid shortcut."},
      {"ctrl + alt + backspace", std::string(*hotkeys::reserved_shortcut_problem("Ctrl+Alt+Backspace"))},
      {"Ctrl+Alt+P", std::nullopt},
      {"Shift+F5", std::nullopt},
  };
  for (const auto& c : cases) {
    const Answer answer = call("validate_hotkey", Json{{"accelerator", c.accelerator}}.dump());
    if (!c.problem) {
      EXPECT_EQ(answer, Answer::success("null")) << c.accelerator;
      continue;
    }
    EXPECT_EQ(answer, Answer::failure(TavikError::invalid_input(*c.problem))) << c.accelerator;
  }
  EXPECT_TRUE(shortcuts.held().empty());
}

}  // namespace
}  // namespace tavik::commands
