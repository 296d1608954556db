// What the hotkeys, the tray menu and the window events do to the running program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "support/fake_listener.hpp"
#include "hotkeys/accelerator.hpp"
#include "app/tray.hpp"

namespace tavik {
namespace {

using testing::CountingListener;
using ::testing::ElementsAre;
using testing::StartedApp;
using Event = shell::HeadlessShell::EmittedEvent;

// Dereferenced unchecked during static initialisation, before a test runs, so both strings must
// parse.
const hotkeys::Accelerator kToggle = *hotkeys::parse_accelerator("CommandOrControl+Space");
const hotkeys::Accelerator kKillSwitch = *hotkeys::parse_accelerator("CommandOrControl+Alt+K");

// Keeps the order of emission and drops the payloads, so ElementsAre on the result fails on a
// missing, extra or reordered event.
std::vector<std::string> event_names(const shell::HeadlessShell& shell) {
  std::vector<std::string> names;
  for (const auto& event : shell.events()) names.push_back(event.name);
  return names;
}

// Searches from the newest event back, so the last of several changes counts. With none it returns
// a JSON null; indexing that by key gives another null, equal to neither true nor false, so the
// caller's comparison fails instead of throwing.
nlohmann::json last_privacy_status(const shell::HeadlessShell& shell) {
  const auto events = shell.events();
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if (event->name == "privacy:changed") return nlohmann::json::parse(event->payload_json);
  }
  return nullptr;
}

// A running turn and a running listener, so a stop can be seen to reach both.
struct Activity {
  // Copies of a stop_source share one stop state, so a stop requested through the handle given to
  // the state shows here.
  std::stop_source turn;
  // The listener counts its stops into this field, so an Activity must outlive its listener's last
  // stop.
  int listener_stops = 0;

  // An ASSERT returns only from the function it stands in, which has to be void: a failure here
  // marks the test failed, but the calling test runs on.
  void start(AppState& state) {
    state.start_active_turn({"turn-1", runtime::AbortHandle(turn)});
    ASSERT_TRUE(fakes::store_running(state, std::make_shared<CountingListener>(listener_stops)));
  }
};

TEST(ToggleHotkey, SummonsAndHidesTheOverlay) {
  StartedApp started;
  ASSERT_TRUE(started.shell.press(kToggle));
  EXPECT_TRUE(started.shell.window("overlay")->visible);
  EXPECT_TRUE(started.shell.window("overlay")->focused);
  ASSERT_TRUE(started.shell.press(kToggle));
  EXPECT_FALSE(started.shell.window("overlay")->visible);
  EXPECT_THAT(started.shell.events(), ElementsAre(Event{"overlay:shown", "null"}, Event{"overlay:hidden", "null"}));
}

TEST(KillSwitchHotkey, StopsEverythingWhileTheOverlayIsHiddenAndStaysEngaged) {
  StartedApp started;
  Activity activity;
  activity.start(started.state());
  // The overlay starts hidden, yet the press below still emits overlay:hidden.
  ASSERT_FALSE(started.shell.window("overlay")->visible);

  ASSERT_TRUE(started.shell.press(kKillSwitch));
  EXPECT_TRUE(started.state().privacy().kill_switch_engaged());
  EXPECT_TRUE(activity.turn.stop_requested());
  EXPECT_EQ(started.state().active_turn_id(), std::nullopt);
  EXPECT_EQ(activity.listener_stops, 1);
  EXPECT_FALSE(started.state().is_listening());
  EXPECT_THAT(event_names(started.shell), ElementsAre("tavik:listen", "overlay:hidden", "privacy:changed"));
  // Parsed before comparing, so key order and spacing do not matter. Index 0 is the tavik:listen
  // event asserted just above.
  EXPECT_EQ(nlohmann::json::parse(started.shell.events()[0].payload_json),
            nlohmann::json::parse(R"({"type":"stopped","reason":"stopped"})"));
  EXPECT_EQ(last_privacy_status(started.shell)["killSwitchEngaged"], true);

  // A second press: still engaged, told again, nothing left to stop.
  started.shell.clear_records();
  ASSERT_TRUE(started.shell.press(kKillSwitch));
  EXPECT_TRUE(started.state().privacy().kill_switch_engaged());
  EXPECT_THAT(event_names(started.shell), ElementsAre("overlay:hidden", "privacy:changed"));
}

// With the window gone its hide cannot succeed: overlay:hidden is missing, while the switch still
// engages and privacy:changed still goes out.
TEST(KillSwitchHotkey, AFailingOverlayDoesNotStopTheRest) {
  StartedApp started;
  started.shell.remove_window("overlay");
  ASSERT_TRUE(started.shell.press(kKillSwitch));
  EXPECT_TRUE(started.state().privacy().kill_switch_engaged());
  EXPECT_THAT(event_names(started.shell), ElementsAre("privacy:changed"));
}

TEST(TrayMenu, EachItemDoesItsSteps) {
  StartedApp started;
  const Desktop desktop = started.desktop();
  AppState& state = started.state();

  started.shell.choose_tray_item("show");
  EXPECT_TRUE(started.shell.window("overlay")->visible);
  started.shell.choose_tray_item("settings");
  EXPECT_TRUE(started.shell.window("settings")->visible);
  EXPECT_TRUE(started.shell.window("settings")->focused);
  EXPECT_THAT(event_names(started.shell), ElementsAre("overlay:shown"));

  started.shell.clear_records();
  Activity paused;
  paused.start(state);
  // Read before the choice, to bracket the deadline of a ten-minute pause (600,000 ms). If this
  // reads 1,000, the pause begins at 1,003 and the check runs at 1,010, the deadline 601,003 lies
  // between 601,000 and 601,010.
  const std::int64_t before = state.privacy().now_ms();
  started.shell.choose_tray_item("pause");
  EXPECT_TRUE(state.privacy().is_paused());
  EXPECT_GE(state.privacy().paused_until_ms(), before + 600'000);
  EXPECT_LE(state.privacy().paused_until_ms(), state.privacy().now_ms() + 600'000);
  EXPECT_TRUE(paused.turn.stop_requested());
  EXPECT_EQ(paused.listener_stops, 1);
  EXPECT_FALSE(state.privacy().kill_switch_engaged());
  EXPECT_TRUE(started.shell.window("overlay")->visible) << "pausing leaves the overlay";
  EXPECT_THAT(event_names(started.shell), ElementsAre("tavik:listen", "privacy:changed"));

  started.shell.clear_records();
  // A stop_source once stopped stays stopped, so this step needs a fresh Activity to prove its own
  // stop.
  Activity killed;
  killed.start(state);
  started.shell.choose_tray_item("kill");
  EXPECT_TRUE(state.privacy().kill_switch_engaged());
  EXPECT_FALSE(state.privacy().is_paused()) << "the emergency stop ends a pause";
  EXPECT_TRUE(killed.turn.stop_requested());
  EXPECT_EQ(killed.listener_stops, 1);
  EXPECT_FALSE(started.shell.window("overlay")->visible);
  // The tray announces the privacy change before the hidden overlay; the hotkey does it the other
  // way round.
  EXPECT_THAT(event_names(started.shell), ElementsAre("tavik:listen", "privacy:changed", "overlay:hidden"));

  started.shell.clear_records();
  // The switch is still engaged from the step before. Adding a pause makes resume lift both, with
  // a single event.
  state.privacy().pause_for(60);
  started.shell.choose_tray_item("resume");
  EXPECT_FALSE(state.privacy().kill_switch_engaged());
  EXPECT_FALSE(state.privacy().is_paused());
  EXPECT_THAT(event_names(started.shell), ElementsAre("privacy:changed"));
  EXPECT_EQ(last_privacy_status(started.shell)["killSwitchEngaged"], false);

  started.shell.clear_records();
  // The records were just cleared, so the empty lists below prove that an unknown id emits nothing
  // and touches no window.
  tray::on_menu_event(desktop, "no-such-item");
  EXPECT_TRUE(started.shell.events().empty());
  EXPECT_TRUE(started.shell.operations().empty());
  EXPECT_EQ(started.shell.quit_code(), std::nullopt);

  Activity quitting;
  quitting.start(state);
  started.shell.choose_tray_item("quit");
  EXPECT_EQ(started.shell.quit_code(), 0);
  EXPECT_TRUE(quitting.turn.stop_requested());
  EXPECT_EQ(quitting.listener_stops, 0) << "quitting leaves the listener to the state's release";
  // quitting is declared after started and so is destroyed first. Stopping the listener now keeps
  // it from counting into a destroyed Activity when the state is released.
  state.stop_listening();
}

TEST(TrayMenu, AFailedWindowStepLeavesTheStepsBeforeItDone) {
  StartedApp started;
  started.shell.remove_window("overlay");
  started.shell.remove_window("settings");
  started.shell.choose_tray_item("show");
  started.shell.choose_tray_item("settings");
  // The privacy change comes before the overlay step here, so it survives that step's failure;
  // show and settings emit nothing once their window is missing.
  started.shell.choose_tray_item("kill");
  EXPECT_TRUE(started.state().privacy().kill_switch_engaged());
  EXPECT_THAT(event_names(started.shell), ElementsAre("privacy:changed"));
}

TEST(WindowEvents, CloseHidesBothWindowsAndBlurHidesTheOverlayOnlyWhenAsked) {
  StartedApp started;
  // Shown through the shell directly, which emits no overlay:shown; the check for no events at the
  // end relies on that.
  ASSERT_TRUE(started.shell.show("overlay").has_value());
  ASSERT_TRUE(started.shell.show("settings").has_value());

  started.shell.raise_window_event("overlay", shell::WindowEvent::FocusLost);
  EXPECT_TRUE(started.shell.window("overlay")->visible) << "hide_on_blur is off by default";
  started.shell.raise_window_event("settings", shell::WindowEvent::FocusLost);
  started.shell.raise_window_event("settings", shell::WindowEvent::Focused);
  EXPECT_TRUE(started.shell.window("settings")->visible);

  // The snapshot is a separate copy: the edit counts only after replace_settings, and the next
  // blur heeds it without a restart.
  Settings settings = started.state().settings_snapshot();
  settings.general.hide_on_blur = true;
  started.state().replace_settings(settings);
  started.shell.raise_window_event("settings", shell::WindowEvent::FocusLost);
  EXPECT_TRUE(started.shell.window("settings")->visible);
  started.shell.raise_window_event("overlay", shell::WindowEvent::FocusLost);
  EXPECT_FALSE(started.shell.window("overlay")->visible);

  started.shell.raise_window_event("settings", shell::WindowEvent::CloseRequested);
  EXPECT_FALSE(started.shell.window("settings")->visible);
  EXPECT_TRUE(started.shell.has_window("settings")) << "closing only hides";
  ASSERT_TRUE(started.shell.show("overlay").has_value());
  started.shell.raise_window_event("overlay", shell::WindowEvent::CloseRequested);
  EXPECT_FALSE(started.shell.window("overlay")->visible);

  EXPECT_TRUE(started.shell.events().empty()) << "these hides tell the pages nothing";
}

TEST(CommandCalls, GoToTheDispatcherAndUnknownNamesAreRefused) {
  StartedApp started;
  std::vector<shell::CommandAnswer> answers;
  const auto call = [&](std::string name) {
    answers.clear();
    started.app->invoke({.name = std::move(name), .args_json = "{}", .window_label = "overlay"},
                        shell::CommandResponder([&](shell::CommandAnswer answer) { answers.push_back(answer); }));
    // Read as soon as invoke returns, so a command must answer within the call. No answer, or more
    // than one, yields a default CommandAnswer instead.
    return answers.size() == 1 ? answers.front() : shell::CommandAnswer{};
  };

  const auto hotkeys = call("get_hotkeys");
  EXPECT_TRUE(hotkeys.ok);
  EXPECT_EQ(nlohmann::json::parse(hotkeys.json)[1]["action"], "killSwitch");

  ASSERT_TRUE(started.shell.show("overlay").has_value());
  EXPECT_TRUE(call("hide_overlay").ok);
  EXPECT_FALSE(started.shell.window("overlay")->visible);
  EXPECT_THAT(started.shell.events(), ElementsAre(Event{"overlay:hidden", "null"}));

  const auto unknown = call("no_such_command");
  EXPECT_FALSE(unknown.ok);
  // The inner quotes belong to the expected text: the refusal is itself a JSON string.
  EXPECT_EQ(unknown.json, R"("Command no_such_command not found")");
}

TEST(ExitRequest, CancelsTheTurnAndEndsTheLoopWithZero) {
  StartedApp started;
  std::stop_source turn;
  started.state().start_active_turn({"turn-1", runtime::AbortHandle(turn)});
  started.app->request_exit();
  EXPECT_TRUE(turn.stop_requested());
  EXPECT_EQ(started.shell.quit_code(), 0);
}

}  // namespace
}  // namespace tavik
