#include "state/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavik {
namespace {

class FakeListener : public Listener {
 public:
  explicit FakeListener(int& stops) : stops_(stops) {}
  std::vector<AudioDevice> devices() const override { return {{AudioSource::Microphone, "Test mic", 48000, 2}}; }
  void stop() override { ++stops_; }

 private:
  int& stops_;
};

AppState make_state(Settings settings = {}) {
  return AppState("/tmp/tavik.db", "/tmp/logs", nullptr, std::move(settings));
}

TEST(AppStateTurns, ANewTurnAbortsThePreviousAndALateEndLeavesTheNewerSlot) {
  AppState state = make_state();
  std::stop_source first;
  std::stop_source second;
  state.start_active_turn({"turn-1", runtime::AbortHandle(first)});
  state.start_active_turn({"turn-2", runtime::AbortHandle(second)});
  EXPECT_TRUE(first.stop_requested());
  EXPECT_FALSE(second.stop_requested());

  state.finish_active_turn("turn-1");
  EXPECT_EQ(state.active_turn_id(), "turn-2");
  state.finish_active_turn("turn-2");
  EXPECT_EQ(state.active_turn_id(), std::nullopt);
  EXPECT_FALSE(second.stop_requested());
}

TEST(AppStateTurns, CancelAbortsTheRunningTurnAndAnswersNoneTheSecondTime) {
  AppState state = make_state();
  std::stop_source source;
  state.start_active_turn({"turn-1", runtime::AbortHandle(source)});
  EXPECT_EQ(state.cancel_turn(), "turn-1");
  EXPECT_TRUE(source.stop_requested());
  EXPECT_EQ(state.cancel_turn(), std::nullopt);
}

TEST(AppStateTranscript, KeepsTheNewestSixtyLines) {
  AppState state = make_state();
  for (int i = 1; i <= 61; ++i) state.push_transcript_line({.id = std::to_string(i)});
  const auto lines = state.transcript_lines();
  ASSERT_EQ(lines.size(), kTranscriptCapacity);
  EXPECT_EQ(lines.front().id, "2");
  EXPECT_EQ(lines.back().id, "61");
}

TEST(AppStateListener, ReplacingStopsTheRunningListenerAndStatusFollowsTheSlotAndSettings) {
  Settings settings;
  settings.privacy.microphone_enabled = true;
  settings.privacy.system_audio_enabled = true;
  settings.listen.auto_answer = false;
  AppState state = make_state(settings);
  int stops = 0;

  EXPECT_EQ(state.listening_status(),
            (ListeningStatus{false, {}, {AudioSource::SystemAudio, AudioSource::Microphone}, false}));
  EXPECT_FALSE(state.replace_listener(std::make_unique<FakeListener>(stops)));
  const ListeningStatus running = state.listening_status();
  EXPECT_TRUE(running.listening);
  ASSERT_EQ(running.devices.size(), 1u);
  EXPECT_EQ(running.devices[0].name, "Test mic");

  EXPECT_TRUE(state.replace_listener(std::make_unique<FakeListener>(stops)));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(state.replace_listener(nullptr));
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(state.replace_listener(nullptr));
  EXPECT_FALSE(state.is_listening());
}

TEST(AppStateSettings, ASnapshotKeepsItsValuesAfterTheLiveDocumentIsReplaced) {
  AppState state = make_state();
  const Settings before = state.settings_snapshot();
  Settings changed = before;
  changed.listen.language = "de";
  state.replace_settings(changed);
  EXPECT_EQ(before.listen.language, "en");
  EXPECT_EQ(state.settings_snapshot().listen.language, "de");
}

TEST(EnabledSources, SystemAudioComesFirst) {
  EXPECT_EQ(enabled_sources(false, false), std::vector<AudioSource>{});
  EXPECT_EQ(enabled_sources(true, false), std::vector<AudioSource>{AudioSource::Microphone});
  EXPECT_EQ(enabled_sources(true, true), (std::vector<AudioSource>{AudioSource::SystemAudio, AudioSource::Microphone}));
}

}  // namespace
}  // namespace tavik
