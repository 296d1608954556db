/*
 * Checks what saving, resetting and reading the settings do across the whole application. A save
 * reaches the stored row, the live settings, the global shortcuts, the overlay window, a running
 * listening run and the settings:changed event, and the fakes record each of these. A document
 * that cannot be stored stops the lot, whereas a failing overlay or event sink leaves the save
 * successful. Tests set a starting document with replace_settings and bind the hotkeys themselves
 * where shortcuts matter, then compare the records after the command.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using db::testing::LogCapture;
using testing::CommandTest;
using testing::Json;

// Reads the stored row and the live settings in the same text form as the command's answer, so the
// three can be compared byte for byte, key order included.
class SettingsCommands : public CommandTest {
 protected:
  std::string stored_document() { return raw().text("SELECT value FROM settings WHERE key = 'app'"); }
  std::string stored_time() { return raw().text("SELECT updated_at FROM settings WHERE key = 'app'"); }
  std::string live_document() const { return settings_to_json(state->settings_snapshot()); }

  // The command takes its document under the key "settings", so a bare document has to be wrapped
  // before it is sent.
  static std::string update_args(const Json& settings) { return Json{{"settings", settings}}.dump(); }
  static Json document(const Settings& settings) { return Json::parse(settings_to_json(settings)); }
};

TEST_F(SettingsCommands, GetSettingsAnswersTheLiveDocument) {
  Settings settings;
  settings.general.default_mode = Mode::Research;
  settings.providers.active = ProviderId::OpenAiCompatible;
  state->replace_settings(settings);
  EXPECT_EQ(call("get_settings").json, settings_to_json(settings));
}

TEST_F(SettingsCommands, AnEmptyDocumentStoresAndAnswersTheDefaultsAndTellsTheWindows) {
  // Groups missing from the document are filled with defaults, so an empty object is a valid save.
  const Answer answer = call("update_settings", R"({"settings":{}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  const std::string defaults = settings_to_json(Settings{});
  EXPECT_EQ(answer.json, defaults);
  EXPECT_EQ(stored_document(), defaults);
  EXPECT_EQ(stored_time(), format_timestamp(clock.now()));
  EXPECT_EQ(live_document(), defaults);
  EXPECT_EQ(events->events(), (std::vector<fakes::RecordingEventSink::Event>{{"settings:changed", defaults}}));
  // The policy comes before the opacity. No theme call follows, because the theme did not change.
  EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"policy cp=1", "opacity 0.92"}));
}

TEST_F(SettingsCommands, TheStoredDocumentIsTheNormalisedOne) {
  // Each value below is one that saving must correct or put up with: version 99 becomes 2, an idle
  // timeout of 0 is raised to at least 1, a blank hotkey falls back to the default, and an opacity
  // of 0.1 is lifted to 0.35. The two changed switches are valid and must come through as sent.
  Json sent = document(Settings{});
  sent["version"] = 99;
  sent["general"]["hide_on_blur"] = true;
  sent["general"]["session_idle_timeout_minutes"] = 0;
  sent["hotkeys"]["toggle_overlay"] = "   ";
  sent["privacy"]["content_protection"] = false;
  sent["appearance"]["opacity"] = 0.1;
  sent["unknown_group"] = {{"anything", 1}};

  const Json stored = ok("update_settings", update_args(sent));
  EXPECT_EQ(stored["version"], 2);
  EXPECT_EQ(stored["general"]["hide_on_blur"], true);
  // Compared with the live settings instead of a fixed number, so the smallest allowed timeout can
  // change without breaking this test; the next check still demands at least 1.
  EXPECT_EQ(stored["general"]["session_idle_timeout_minutes"],
            state->settings_snapshot().general.session_idle_timeout_minutes);
  EXPECT_GE(stored["general"]["session_idle_timeout_minutes"].get<int>(), 1);
  EXPECT_EQ(stored["hotkeys"]["toggle_overlay"], "CommandOrControl+Space");
  EXPECT_EQ(Json::parse(stored_document()), stored);
  // The overlay takes the clamped opacity.
  EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"policy cp=0", "opacity 0.35"}));
}

TEST_F(SettingsCommands, TheWindowsFollowAChangedThemeOnly) {
  // Light is sent twice on purpose: the second save must make no theme call. Four saves thus give
  // four policy and four opacity calls but only three theme calls.
  for (const Theme theme : {Theme::Light, Theme::Light, Theme::System, Theme::Dark}) {
    // Starts from the live settings each time, so the theme is the one field that can differ from
    // the save before.
    Json sent = document(state->settings_snapshot());
    sent["appearance"]["theme"] = theme == Theme::Light ? "light" : theme == Theme::Dark ? "dark" : "system";
    ok("update_settings", update_args(sent));
  }
  EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"policy cp=1", "opacity 0.92", "theme light", "policy cp=1",
                                                        "opacity 0.92", "policy cp=1", "opacity 0.92", "theme system",
                                                        "policy cp=1", "opacity 0.92", "theme dark"}));

  // With the overlay failing, a save that changes the theme must still answer successfully.
  overlay->fail_with(TavikError::platform("no theme here"));
  Json sent = document(state->settings_snapshot());
  sent["appearance"]["theme"] = "light";
  ok("update_settings", update_args(sent));
}

TEST_F(SettingsCommands, HotkeysAreReboundOnlyWhenAnAcceleratorTextChanged) {
  // What counts is the accelerator's text after normalising, not the key combination. A blank
  // toggle turns back into the default text it already had, so nothing is rebound. "ctrl+space"
  // names the same keys as the default but is different text, so the shortcuts are released and
  // taken again, although the held set ends up the same.
  const struct {
    const char* name;
    std::function<void(Settings&)> change;
    bool rebinds;
    std::vector<std::string> held;
  } cases[] = {
      {"unchanged", [](Settings&) {}, false, {"Control+Alt+K", "Control+Space"}},
      {"another setting", [](Settings& s) { s.appearance.opacity = 0.5f; }, false, {"Control+Alt+K", "Control+Space"}},
      {"blank toggle, normalised to the text it had",
       [](Settings& s) { s.hotkeys.toggle_overlay = std::string(" "); },
       false,
       {"Control+Alt+K", "Control+Space"}},
      {"kill switch only",
       [](Settings& s) { s.hotkeys.kill_switch = "Ctrl+Alt+J"; },
       true,
       {"Control+Alt+J", "Control+Space"}},
      {"same combination written differently",
       [](Settings& s) { s.hotkeys.toggle_overlay = "ctrl+space"; },
       true,
       {"Control+Alt+K", "Control+Space"}},
  };
  for (const auto& c : cases) {
    replace_settings(Settings{});
    dispatcher->bind_hotkeys(Settings{}.hotkeys);
    // bind_hotkeys itself releases the shortcuts once, so the count is taken after it and only the
    // difference made by the save is checked.
    const int releases_before = shortcuts.unregister_all_calls();

    Settings changed;
    c.change(changed);
    ok("update_settings", update_args(document(changed)));

    EXPECT_EQ(shortcuts.unregister_all_calls() - releases_before, c.rebinds ? 1 : 0) << c.name;
    EXPECT_EQ(shortcuts.held(), c.held) << c.name;
    const Json bindings = ok("get_hotkeys");
    ASSERT_EQ(bindings.size(), 2u) << c.name;
    const Settings live = state->settings_snapshot();
    // get_hotkeys answers the accelerator as the settings write it, such as
    // CommandOrControl+Space, while held() lists the resolved combination, Control+Space. The
    // toggle comes first and the kill switch second.
    EXPECT_EQ(bindings[0], Json::parse(R"({"action":"toggleOverlay","accelerator":")" + live.hotkeys.toggle_overlay +
                                       R"(","registered":true,"problem":null})"))
        << c.name;
    EXPECT_EQ(bindings[1]["accelerator"], live.hotkeys.kill_switch) << c.name;
  }
}

TEST_F(SettingsCommands, ARebindingThatMeetsAProblemIsReportedByGetHotkeys) {
  dispatcher->bind_hotkeys(Settings{}.hotkeys);
  // Taken by another application only after the defaults are bound, and on a combination they do
  // not use, so it is the rebinding that meets the problem. The save still succeeds; the problem
  // shows only in the hotkey list.
  shortcuts.hold_elsewhere("Ctrl+Alt+J", "BadAccess");
  Settings changed;
  changed.hotkeys.kill_switch = "Ctrl+Alt+J";
  ok("update_settings", update_args(document(changed)));
  EXPECT_EQ(ok("get_hotkeys")[1],
            Json::parse(R"({"action":"killSwitch","accelerator":"Ctrl+Alt+J","registered":false,)"
                        R"("problem":"Another application is already using this shortcut (BadAccess)."})"));
}

TEST_F(SettingsCommands, SavingTheSameDocumentAgainStoresItWithANewTimeAndTellsTheWindowsAgain) {
  ok("update_settings", update_args(document(Settings{})));
  const std::string first_time = stored_time();
  // Without this step both saves would carry the same time and the check below could not tell them
  // apart.
  clock.advance(2s);
  ok("update_settings", update_args(document(Settings{})));
  EXPECT_NE(stored_time(), first_time);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"settings:changed", "settings:changed"}));
}

TEST_F(SettingsCommands, ResetStoresAndAnswersTheDefaults) {
  Settings custom;
  custom.general.default_mode = Mode::Writing;
  custom.hotkeys.kill_switch = "Ctrl+Alt+J";
  replace_settings(custom);
  dispatcher->bind_hotkeys(custom.hotkeys);

  const std::string defaults = settings_to_json(Settings{});
  EXPECT_EQ(call("reset_settings").json, defaults);
  EXPECT_EQ(stored_document(), defaults);
  EXPECT_EQ(live_document(), defaults);
  // The custom Ctrl+Alt+J is gone and the default is held again, so a reset rebinds the shortcuts
  // just as a save does.
  EXPECT_EQ(shortcuts.held(), (std::vector<std::string>{"Control+Alt+K", "Control+Space"}));
  EXPECT_EQ(events->events(), (std::vector<fakes::RecordingEventSink::Event>{{"settings:changed", defaults}}));
}

TEST_F(SettingsCommands, ADocumentThatCannotBeStoredChangesNothing) {
  Settings before;
  before.general.default_mode = Mode::Study;
  replace_settings(before);
  dispatcher->bind_hotkeys(before.hotkeys);
  // The trigger fires on updates, so it needs a row that already exists; replace_settings has
  // stored one, as the check on the stored document shows.
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  Settings changed;
  changed.hotkeys.kill_switch = "Ctrl+Alt+J";
  const Json failed = error("update_settings", update_args(document(changed)));
  EXPECT_EQ(failed["kind"], "database");
  EXPECT_EQ(failed["message"], "Local database error: disk is full");
  EXPECT_EQ(call("get_settings").json, settings_to_json(before));
  EXPECT_EQ(stored_document(), settings_to_json(before));
  // The single release comes from bind_hotkeys above. A second would mean that the new kill switch
  // was bound although its document was never stored.
  EXPECT_EQ(shortcuts.unregister_all_calls(), 1);
  EXPECT_TRUE(events->events().empty());
  EXPECT_TRUE(overlay->calls().empty());
}

TEST_F(SettingsCommands, ASaveThatCannotTellTheWindowsStillSucceeds) {
  events->fail_with(TavikError::platform("the web views are gone"));
  // Must exist before the call, as it collects the log lines that the save writes.
  LogCapture logs;
  Settings changed;
  changed.general.default_mode = Mode::Browser;
  const Answer answer = call("update_settings", update_args(document(changed)));
  const std::string log = logs.take();

  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, settings_to_json(changed));
  EXPECT_EQ(stored_document(), settings_to_json(changed));
  EXPECT_EQ(live_document(), settings_to_json(changed));
  // One attempt: a failed event is logged and not sent again.
  EXPECT_EQ(events->attempts(), 1);
  EXPECT_NE(log.find("settings.changed_event.failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Desktop integration failed: the web views are gone"), std::string::npos) << log;
}

TEST_F(SettingsCommands, AWindowPolicyThatFailsIsLoggedAndTheSaveGoesOn) {
  overlay->fail_with(TavikError::platform("could not update taskbar visibility: no window manager"));
  LogCapture logs;
  EXPECT_TRUE(call("reset_settings").ok);
  const std::string log = logs.take();
  EXPECT_NE(log.find("settings.window_policy.failed"), std::string::npos) << log;
  // The event still goes out, so a failing window policy does not cut the rest of the save short.
  EXPECT_EQ(event_names(), std::vector<std::string>{"settings:changed"});
}

TEST_F(SettingsCommands, TurningOffWhatARunningListeningRunUsesStopsItAtOnce) {
  const AudioDevice mic{AudioSource::Microphone, "Test mic", 48000, 1};
  // The run captures the microphone alone, so turning off system audio must leave it going.
  // Turning off cloud AI stops it under the default provider. In the fourth case the same save
  // also switches to the OpenAI-compatible provider, whose speech endpoint is local here, and the
  // run goes on.
  const struct {
    const char* name;
    std::function<void(Settings&)> change;
    bool stops;
  } cases[] = {
      {"the microphone it captures", [](Settings& s) { s.privacy.microphone_enabled = false; }, true},
      {"a source it does not capture", [](Settings& s) { s.privacy.system_audio_enabled = false; }, false},
      {"cloud AI with a cloud speech endpoint", [](Settings& s) { s.privacy.cloud_ai_enabled = false; }, true},
      {"cloud AI with a local speech endpoint",
       [](Settings& s) {
         s.privacy.cloud_ai_enabled = false;
         s.providers.active = ProviderId::OpenAiCompatible;
       },
       false},
      {"something else", [](Settings& s) { s.appearance.font_scale = 1.2f; }, false},
  };
  for (const auto& c : cases) {
    Settings before;
    before.privacy.microphone_enabled = true;
    before.privacy.system_audio_enabled = true;
    replace_settings(before);
    // Cases that expect no stop leave their run going, so it is ended here before a fresh one
    // starts. The stop counter is cleared afterwards, so that neither this stop nor an earlier
    // case counts towards the check.
    state->stop_listening();
    start_listening({mic});
    *listener_stops = 0;
    // The sink keeps the events of earlier cases too. Remembering the count lets the names before
    // it be cut off below.
    const auto events_before = events->events().size();

    Settings after = before;
    c.change(after);
    ok("update_settings", update_args(document(after)));

    EXPECT_EQ(state->is_listening(), !c.stops) << c.name;
    EXPECT_EQ(listener_stops->load(), c.stops ? 1 : 0) << c.name;
    auto names = event_names();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(events_before));
    // The listening run reports its stop before the windows hear of the new settings, and the
    // order of the two events is part of the check.
    const std::vector<std::string> expected = c.stops ? std::vector<std::string>{"tavik:listen", "settings:changed"}
                                                      : std::vector<std::string>{"settings:changed"};
    EXPECT_EQ(names, expected) << c.name;
    if (c.stops) {
      EXPECT_EQ(events->events()[events_before].payload, R"({"type":"stopped","reason":"stopped"})");
    }
  }
}

}  // namespace
}  // namespace tavik::commands
