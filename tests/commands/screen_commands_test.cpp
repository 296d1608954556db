/*
 * Drives the screen reading and window list commands by name with JSON arguments, and checks both
 * the JSON answer and what the fakes recorded. The fixture swaps the dispatcher for one built on a
 * fake reader and a fake capture kit, so a test first loads those fakes and the settings, then
 * makes its call. Reads pass the privacy gates before they reach the reader, which is why several
 * checks count the reader's calls. The window list is taken from the kit, then filtered and sorted
 * before it is answered.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "support/fake_capture_kit.hpp"
#include "support/fake_screen_reader.hpp"

namespace tavik::commands {
namespace {

using testing::CommandTest;
using testing::Json;
using testing::spawned_call;

// The commands over a screen and a window list of the test's making.
class ScreenCommandTest : public CommandTest {
 protected:
  // The initialisers of screen and kit have run before this body does, so the new dispatcher can
  // be built on them. The one made by the base fixture is destroyed first.
  ScreenCommandTest() {
    dispatcher.reset();
    dispatcher.emplace(state, events, overlay, shortcuts, capabilities, screen, kit);
  }

  // Starts from the live settings and changes just these three fields, so whatever else a test has
  // set stays as it was.
  void set_screen_reading(bool on, ProviderId provider = ProviderId::Mock, bool cloud_ai = true) {
    Settings settings = state->settings_snapshot();
    settings.privacy.screen_capture_enabled = on;
    settings.privacy.cloud_ai_enabled = cloud_ai;
    settings.providers.active = provider;
    replace_settings(settings);
  }

  // The text begins with two spaces, so an answer that trimmed it would not match the expected
  // JSON.
  std::shared_ptr<fakes::FakeScreenReader> screen = std::make_shared<fakes::FakeScreenReader>(ScreenContext{
      .target = "last active window", .text = "  Quarterly revenue", .app_name = "editor", .window_title = "notes"});
  std::shared_ptr<fakes::FakeCaptureKit> kit = std::make_shared<fakes::FakeCaptureKit>();
};

TEST_F(ScreenCommandTest, ReadScreenAnswersTheReadInKeyOrderWithTheSettingsTargetAndTheRememberedTitle) {
  set_screen_reading(true);
  state->set_last_active_title("notes — editor");
  const Answer answer = spawned_call(*dispatcher, "read_screen", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  // Compared as text rather than as parsed JSON, because parsing could hide a change in key order.
  // The fake context sets no line count or duration, hence the two zeros.
  EXPECT_EQ(answer.json,
            R"({"target":"last active window","appName":"editor","windowTitle":"notes","text":"  Quarterly revenue",)"
            R"("lineCount":0,"durationMs":0})");
  ASSERT_EQ(screen->calls().size(), 1u);
  EXPECT_EQ(screen->calls()[0].target, CaptureTarget(capture::LastActive{}));
  EXPECT_EQ(screen->calls()[0].last_active_title, "notes — editor");

  // A target given with the call wins over the setting; null means the setting.
  ASSERT_TRUE(spawned_call(*dispatcher, "read_screen", R"({"target":{"kind":"named","pattern":"term"}})").ok);
  // The fake keeps every call of the test, so index 1 is the second read and index 2 the third.
  EXPECT_EQ(screen->calls()[1].target, CaptureTarget(capture::Named{"term"}));
  ASSERT_TRUE(spawned_call(*dispatcher, "read_screen", R"({"target":null})").ok);
  EXPECT_EQ(screen->calls()[2].target, CaptureTarget(capture::LastActive{}));
}

TEST_F(ScreenCommandTest, ReadScreenRefusesBeforeReadingInTheGatesOrder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string kind;
    std::string message;
  };
  // The three refusals share one kind, so it is the message that tells which gate answered. The
  // second case fails two gates at once and expects the kill switch's message, which fixes that
  // gate as the earlier one.
  const std::vector<Case> cases = {
      {"screen reading off", [&] { set_screen_reading(false); }, "privacy_blocked",
       "Screen reading is off. Turn it on in Settings, Privacy."},
      {"kill switch before the screen switch",
       [&] {
         set_screen_reading(false);
         state->privacy().engage_kill_switch();
       },
       "privacy_blocked", "Kill switch is on. AI requests and capture are stopped."},
      {"cloud AI off with a cloud provider", [&] { set_screen_reading(true, ProviderId::Groq, false); },
       "privacy_blocked", "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state outlives each case. Without this release, the kill switch engaged by the second
    // case would also answer the third.
    state->privacy().release_kill_switch();
    c.arrange();
    const Answer answer = spawned_call(*dispatcher, "read_screen", "{}");
    ASSERT_FALSE(answer.ok);
    const Json error = Json::parse(answer.json);
    EXPECT_EQ(error["kind"], c.kind);
    EXPECT_EQ(error["message"], c.message);
  }
  EXPECT_TRUE(screen->calls().empty());

  // Cloud AI off does not stop a read for the offline provider; a malformed target is refused before the gate.
  state->privacy().release_kill_switch();
  set_screen_reading(true, ProviderId::Mock, false);
  EXPECT_TRUE(spawned_call(*dispatcher, "read_screen", "{}").ok);
  state->privacy().engage_kill_switch();
  // The kill switch is on here, so a gate refusal would be an object with a kind. A bare JSON
  // string shows that the arguments were refused first.
  const Answer malformed = spawned_call(*dispatcher, "read_screen", R"({"target":{"kind":"window"}})");
  EXPECT_FALSE(malformed.ok);
  EXPECT_TRUE(Json::parse(malformed.json).is_string()) << malformed.json;
}

TEST_F(ScreenCommandTest, ReadScreenAnswersBlankTextAsNotFoundAndTheReadsOwnErrorsUnchanged) {
  set_screen_reading(true);
  // U+3000 is the ideographic space, so the blank check has to know Unicode white space and not
  // just the ASCII kind.
  screen->answer(ScreenContext{.target = "full screen", .text = " \n\t\u3000"});
  Json error = Json::parse(spawned_call(*dispatcher, "read_screen", "{}").json);
  EXPECT_EQ(error["kind"], "not_found");
  EXPECT_EQ(error["message"], "Not found: No readable text was found on screen.");

  // The expected message carries the "Not found: " prefix once, so the reader's error must not be
  // wrapped in a second one.
  screen->answer(fail(TavikError::not_found("No window matching \"term\" was found.")));
  error = Json::parse(spawned_call(*dispatcher, "read_screen", "{}").json);
  EXPECT_EQ(error["kind"], "not_found");
  EXPECT_EQ(error["message"], "Not found: No window matching \"term\" was found.");
}

TEST_F(ScreenCommandTest, ListReadableWindowsSkipsOursMinimisedAndUntitledAndPutsTheFocusedFirstThenByAppName) {
  // Handles 2, 3, 4 and 9 drop out: our own, minimised, blank title, unreadable title. Handle 7
  // stays with an empty name although its name could not be read. Handle 8 has the focus and
  // leads; the rest sort as "", "Browser", "browser", "zed". Handle 5 comes before 6 in the input
  // but after it in the answer, so capitals sort ahead of small letters.
  kit->windows = {
      {.handle = 1, .app_name = "zed", .title = "main.cpp"},
      {.handle = 2, .app_name = "tavik", .title = "Tavik"},
      {.handle = 3, .app_name = "Files", .title = "Downloads", .minimised = true},
      {.handle = 4, .app_name = "term", .title = "  "},
      {.handle = 5, .app_name = "browser", .title = "News"},
      {.handle = 6, .app_name = "Browser", .title = "Docs"},
      {.handle = 7, .app_name = "", .title = "untitled app", .app_name_error = "gone"},
      {.handle = 8, .app_name = "zed", .title = "notes.md"},
      {.handle = 9, .app_name = "x", .title = "x", .title_error = "the window went away"},
  };
  kit->foreground = 8;
  EXPECT_EQ(ok("list_readable_windows"), Json::parse(R"([
      {"appName":"zed","title":"notes.md","isFocused":true},
      {"appName":"","title":"untitled app","isFocused":false},
      {"appName":"Browser","title":"Docs","isFocused":false},
      {"appName":"browser","title":"News","isFocused":false},
      {"appName":"zed","title":"main.cpp","isFocused":false}])"));

  kit->window_list_error = "the display went away";
  // The this-> is needed: the new variable error is already in scope in its own initialiser and
  // hides the fixture's method.
  const Json error = this->error("list_readable_windows");
  EXPECT_EQ(error["kind"], "platform");
  EXPECT_EQ(error["message"], "Desktop integration failed: could not list windows: the display went away");
}

// Uses the base fixture, so this dispatcher was not built on the fake capture kit above.
TEST_F(CommandTest, WithoutADisplayToReadTheWindowListIsAPlatformError) {
  EXPECT_EQ(error("list_readable_windows")["kind"], "platform");
}

}  // namespace
}  // namespace tavik::commands
