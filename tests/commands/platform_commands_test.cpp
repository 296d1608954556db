/*
 * Runs the dispatcher's desktop commands against the fixture's fakes and checks three outputs: the
 * JSON answer, the events sent to the windows and the calls that reached the overlay. Answers are
 * compared as raw text where member order matters and as parsed JSON elsewhere. State set through
 * the fixture, such as settings or a running listener, has to be in place before the command that
 * reads it. Fakes told to fail show which failures a command passes on and which it swallows.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace tavik::commands {
namespace {

using testing::CommandTest;
using testing::Json;

TEST_F(CommandTest, AppInfoAnswersTheVersionTheCapabilitiesAndThePaths) {
  EXPECT_EQ(call("app_info").json, R"({"version":"0.1.0","capabilities":{"contentProtection":false,)"
                                   R"("skipTaskbar":true,"transparency":true,"platform":"linux"},)"
                                   R"("databasePath":")" +
                                       (dir / "tavik.db").string() + R"(","logDirectory":")" + (dir / "logs").string() +
                                       R"("})");

  // Transparency as the shell reports it; a path that is not UTF-8 is shown with replacement characters.
  const auto other = std::make_shared<AppState>("/data/t\xffvik.db", "/logs", database, Settings{});
  // A second dispatcher over another state, so the fixture's own paths and capabilities stay as
  // they are. The test reads the answer straight after invoke, so it relies on app_info calling
  // back before invoke returns.
  Dispatcher without_compositor(other, events, overlay, shortcuts, {.transparency = false});
  Answer answer;
  ASSERT_TRUE(without_compositor.invoke("app_info", "{}", [&answer](Answer a) { answer = std::move(a); }));
  const Json info = Json::parse(answer.json);
  EXPECT_EQ(info["capabilities"]["transparency"], false);
  // The byte 0xff can't occur in valid UTF-8 and JSON text must be UTF-8, so that one byte becomes
  // one U+FFFD and the rest of the path survives.
  EXPECT_EQ(info["databasePath"], "/data/t\uFFFDvik.db");
}

TEST_F(CommandTest, ACompositingManagerThatStopsOrStartsReachesAppInfoAndThePages) {
  // Asks again on each use, so every check sees what the dispatcher holds at that moment.
  const auto transparency = [&] { return Json::parse(call("app_info").json)["capabilities"]["transparency"]; };
  ASSERT_EQ(transparency(), true);
  dispatcher->capabilities_changed({.content_protection = false, .skip_taskbar = true, .transparency = false});
  EXPECT_EQ(transparency(), false);
  dispatcher->capabilities_changed({.content_protection = false, .skip_taskbar = true, .transparency = true});
  EXPECT_EQ(transparency(), true);
  // The whole list is compared: two changes give two events in order, and the app_info calls
  // between them add none.
  EXPECT_EQ(events->events(),
            (std::vector<fakes::RecordingEventSink::Event>{
                {"capabilities:changed",
                 R"({"contentProtection":false,"skipTaskbar":true,"transparency":false,"platform":"linux"})"},
                {"capabilities:changed",
                 R"({"contentProtection":false,"skipTaskbar":true,"transparency":true,"platform":"linux"})"}}));
}

TEST_F(CommandTest, ListenStatusFollowsTheListenerSlotAndTheCaptureSwitches) {
  EXPECT_EQ(call("listen_status").json, R"({"listening":false,"devices":[],"enabledSources":[],"autoAnswer":true})");
  Settings settings;
  settings.privacy.microphone_enabled = true;
  settings.privacy.system_audio_enabled = true;
  state->replace_settings(settings);
  start_listening({{AudioSource::SystemAudio, "Monitor of Speakers", 48000, 2}});
  // The enabled sources come from the settings, not from the open devices: the microphone is
  // listed though only a system audio device runs. Their order is fixed too, system audio first,
  // whichever switch was set first.
  EXPECT_EQ(call("listen_status").json,
            R"({"listening":true,"devices":[{"source":"systemAudio","name":"Monitor of Speakers","sampleRate":48000,)"
            R"("channels":2}],"enabledSources":["systemAudio","microphone"],"autoAnswer":true})");
  EXPECT_TRUE(events->events().empty());
}

TEST_F(CommandTest, StopListeningStopsTheRunAndTellsTheWindowsEvenWhenNothingRan) {
  for (const bool running : {true, false}) {
    if (running) start_listening();
    // Counted after the start, so only what stopping sends is measured.
    const auto before = events->events().size();
    EXPECT_EQ(call("stop_listening").json, R"({"listening":false,"devices":[],"enabledSources":[],"autoAnswer":true})");
    const auto all = events->events();
    // Has to hold before the two events are indexed below.
    ASSERT_EQ(all.size() - before, 2u) << running;
    EXPECT_EQ(all[before],
              (fakes::RecordingEventSink::Event{"tavik:listen", R"({"type":"stopped","reason":"stopped"})"}));
    EXPECT_EQ(all[before + 1].name, "privacy:changed");
  }
  // Two commands but one stop: the second pass found no listener, yet it still sent both events.
  EXPECT_EQ(listener_stops->load(), 1);

  // Windows that can't be told don't turn a stop into a failure.
  events->fail_with(TavikError::platform("no web view"));
  EXPECT_TRUE(call("stop_listening").ok);
}

TEST_F(CommandTest, ScreenReadingIsAvailableWhateverTheSwitchSays) {
  Settings settings;
  settings.privacy.screen_capture_enabled = false;
  state->replace_settings(settings);
  EXPECT_EQ(call("screen_reading_available"), Answer::success("true"));
}

TEST_F(CommandTest, HideOverlayHidesAndAnswersTheShellsFailure) {
  overlay->set_shown(true);
  EXPECT_EQ(ok("hide_overlay"), nullptr);
  EXPECT_FALSE(overlay->shown());
  EXPECT_EQ(event_names(), std::vector<std::string>{"overlay:hidden"});

  overlay->fail_with(TavikError::platform("the overlay window is missing"));
  // The error's own text follows a fixed prefix for its kind, which is what the page receives.
  EXPECT_EQ(error("hide_overlay"), Json::parse(R"({"kind":"platform","message":"Desktop integration failed: )"
                                               R"(the overlay window is missing","retryable":false,"hint":null})"));
}

TEST_F(CommandTest, OpenSettingsWindowAndResizeOverlayReachTheWindowsAndAnswerTheirFailures) {
  EXPECT_EQ(ok("open_settings_window"), nullptr);
  EXPECT_EQ(ok("resize_overlay", R"({"height":300})"), nullptr);
  EXPECT_EQ(ok("resize_overlay", R"({"height":-2.5e3})"), nullptr);  // the windows hold it to their bounds
  // The exponent form is read as a number, so -2.5e3 arrives as -2500, with the sign kept.
  EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"settings", "resize 300", "resize -2500"}));
  EXPECT_TRUE(event_names().empty());

  overlay->fail_with(TavikError::platform("the settings window is missing"));
  EXPECT_EQ(error("open_settings_window"),
            Json::parse(R"({"kind":"platform","message":"Desktop integration failed: )"
                        R"(the settings window is missing","retryable":false,"hint":null})"));
  // Replaces the earlier failure, so each command is seen to answer the message set just before
  // it.
  overlay->fail_with(TavikError::platform("the overlay window is missing"));
  EXPECT_EQ(error("resize_overlay", R"({"height":400})"),
            Json::parse(R"({"kind":"platform","message":"Desktop integration failed: )"
                        R"(the overlay window is missing","retryable":false,"hint":null})"));
}

}  // namespace
}  // namespace tavik::commands
