/*
 * Checks AppState, which holds the active turn, the latest transcript lines, the listening run and
 * the settings. Starting to listen takes two steps: begin_listening registers a start after a
 * check, and publish checks again and stores the run. A stop may arrive before, between or after
 * these steps, and most of the listening tests place one at a chosen point. Stop counters and stop
 * sources live in the tests, so they can be read after the state has let go of a run or turn.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavik {
namespace {

// Listener with one fixed device that counts its stops. The counter belongs to the test and must
// outlive the listener, which the state shares.
class FakeListener : public Listener {
 public:
  explicit FakeListener(int& stops) : stops_(stops) {}
  std::vector<AudioDevice> devices() const override { return {{AudioSource::Microphone, "Test mic", 48000, 2}}; }
  void stop() override { ++stops_; }

 private:
  int& stops_;
};

// Returns the state as a temporary, which is built directly in the caller's variable and so is
// never moved or copied.
AppState make_state(Settings settings = {}) {
  return AppState("/tmp/tavik.db", "/tmp/logs", nullptr, std::move(settings));
}

// A check that refuses nothing; it serves both begin_listening and publish.
Result<void> allow_all(const std::vector<AudioSource>&) { return {}; }

// A start of a microphone run whose check allows it; none when it does not register.
std::optional<ListeningStart> begin_microphone(AppState& state, int& stops, std::stop_token made) {
  // Three outcomes are possible: an error, which this helper treats as a test failure, an empty
  // value when the start came too late to register, and a start still to be published. The made
  // token must be taken when the start is called for, because a stop after that moment has to win.
  Result<std::optional<ListeningStart>> begun =
      state.begin_listening(std::make_shared<FakeListener>(stops), {AudioSource::Microphone}, allow_all, made, {});
  EXPECT_TRUE(begun) << begun.error().message();
  if (!begun) return std::nullopt;
  return std::move(*begun);
}

TEST(AppStateTurns, ANewTurnAbortsThePreviousAndALateEndLeavesTheNewerSlot) {
  AppState state = make_state();
  std::stop_source first;
  std::stop_source second;
  state.start_active_turn({"turn-1", runtime::AbortHandle(first)});
  state.start_active_turn({"turn-2", runtime::AbortHandle(second)});
  // There is one slot: putting turn-2 in it asks turn-1 to stop.
  EXPECT_TRUE(first.stop_requested());
  EXPECT_FALSE(second.stop_requested());

  // The end of turn-1 arrives after turn-2 took the slot. The ids differ, so the slot is left
  // alone.
  state.finish_active_turn("turn-1");
  EXPECT_EQ(state.active_turn_id(), "turn-2");
  state.finish_active_turn("turn-2");
  EXPECT_EQ(state.active_turn_id(), std::nullopt);
  // A turn that ends by itself is cleared without a stop request.
  EXPECT_FALSE(second.stop_requested());
}

TEST(AppStateTurns, CancelAbortsTheRunningTurnAndAnswersNoneTheSecondTime) {
  AppState state = make_state();
  std::stop_source source;
  state.start_active_turn({"turn-1", runtime::AbortHandle(source)});
  EXPECT_EQ(state.cancel_turn(), "turn-1");
  EXPECT_TRUE(source.stop_requested());
  // The first cancel emptied the slot, so a repeated one has nothing to name.
  EXPECT_EQ(state.cancel_turn(), std::nullopt);
}

TEST(AppStateTranscript, KeepsTheNewestSixtyLines) {
  AppState state = make_state();
  // One line more than fits: pushing 61 into room for 60 drops line "1", so the oldest left is
  // "2".
  for (int i = 1; i <= 61; ++i) state.push_transcript_line({.id = std::to_string(i)});
  const auto lines = state.transcript_lines();
  ASSERT_EQ(lines.size(), kTranscriptCapacity);
  EXPECT_EQ(lines.front().id, "2");
  EXPECT_EQ(lines.back().id, "61");
}

TEST(AppStateListener, AStopEndsTheStoredRunAndStatusFollowsTheSlotAndSettings) {
  Settings settings;
  settings.privacy.microphone_enabled = true;
  settings.privacy.system_audio_enabled = true;
  settings.listen.auto_answer = false;
  AppState state = make_state(settings);
  int stops = 0;
  // Goes through both steps of a start. The ASSERT inside leaves only this lambda, not the test.
  const auto store = [&] {
    std::optional<ListeningStart> start = begin_microphone(state, stops, state.listening_stop_token());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->publish(allow_all, [] {}), true);
  };

  // With nothing running, the status still lists the sources the settings enable, system audio
  // first, while the devices stay empty.
  EXPECT_EQ(state.listening_status(),
            (ListeningStatus{false, {}, {AudioSource::SystemAudio, AudioSource::Microphone}, false}));
  EXPECT_FALSE(state.stop_listening());
  store();
  const ListeningStatus running = state.listening_status();
  EXPECT_TRUE(running.listening);
  ASSERT_EQ(running.devices.size(), 1u);
  EXPECT_EQ(running.devices[0].name, "Test mic");

  EXPECT_TRUE(state.stop_listening());
  EXPECT_EQ(stops, 1);
  // A second run can be stored after a stop because it takes a fresh token; the old one belongs to
  // the time before that stop.
  store();
  EXPECT_TRUE(state.stop_listening());
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(state.stop_listening());
  EXPECT_FALSE(state.is_listening());
}

// What becomes of a registered start at its end, by what came meanwhile.
TEST(AppStateListening, AStartStoresItsRunOnlyWhenNoStopCameAndItsLastCheckPasses) {
  // Answers true for a run that uses the microphone, and stop_listening ends just the runs for
  // which its argument says so. The same goes for the next one with system audio.
  const auto microphone_off = [](const std::vector<AudioSource>& sources) {
    return std::ranges::find(sources, AudioSource::Microphone) != sources.end();
  };
  const auto system_audio_off = [](const std::vector<AudioSource>& sources) {
    return std::ranges::find(sources, AudioSource::SystemAudio) != sources.end();
  };
  // Every start here opens the microphone only, so a stop aimed at system audio leaves it alone. A
  // stop makes publish answer false, which is no error; a refusing check makes it return that
  // check's error.
  const struct {
    const char* name;
    std::function<bool(AppState&)> meanwhile;  // answers whether it stopped anything
    bool stops;
    Result<void> check;
    Result<bool> published;
  } cases[] = {
      {"nothing", [](AppState&) { return false; }, false, {}, true},
      {"a stop", [](AppState& state) { return state.stop_listening(); }, true, {}, false},
      {"a stop of a source it does not open",
       [&](AppState& state) { return state.stop_listening(system_audio_off); },
       false,
       {},
       true},
      {"a stop of a source it opens",
       [&](AppState& state) { return state.stop_listening(microphone_off); },
       true,
       {},
       false},
      {"a last check that refuses", [](AppState&) { return false; }, false,
       fail(TavikError::privacy_blocked("Tavik is paused. Resume to ask again.")),
       fail(TavikError::privacy_blocked("Tavik is paused. Resume to ask again."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state = make_state();
    int stops = 0;
    std::optional<ListeningStart> start = begin_microphone(state, stops, state.listening_stop_token());
    ASSERT_TRUE(start);
    EXPECT_FALSE(state.is_listening()) << "a start under way is not listening yet";
    EXPECT_EQ(c.meanwhile(state), c.stops);
    bool announced = false;
    // The second function is called only when the run is stored, so nothing is announced for a
    // start that was stopped or refused.
    const Result<bool> published =
        start->publish([&](const std::vector<AudioSource>&) { return c.check; }, [&] { announced = true; });
    ASSERT_EQ(published.has_value(), c.published.has_value());
    if (published) {
      EXPECT_EQ(*published, *c.published);
    } else {
      EXPECT_EQ(published.error().message(), c.published.error().message());
    }
    const bool stored = published.value_or(false);
    EXPECT_EQ(state.is_listening(), stored);
    EXPECT_EQ(announced, stored);
    // Exactly one stop is expected, whether the listener was ended by the stop or by the refusal
    // in publish.
    EXPECT_EQ(stops, stored ? 0 : 1) << "a run that is not stored is stopped";
  }
}

// A stop wins over every start whose call came before it, however late that start comes to register; once
// the state shuts down no start registers at all.
TEST(AppStateListening, AStartMadeBeforeAStopOrTheShutDownNeverRegisters) {
  AppState state = make_state();
  int stops = 0;
  const std::stop_token made = state.listening_stop_token();
  // Nothing is running, so the answer is false, yet the call still counts: the token taken before
  // it no longer lets a start register.
  EXPECT_FALSE(state.stop_listening());
  EXPECT_FALSE(begin_microphone(state, stops, made));

  std::optional<ListeningStart> start = begin_microphone(state, stops, state.listening_stop_token());
  ASSERT_TRUE(start);
  state.shut_down();
  // Shutting down stops the listener of a start that is registered but not yet published;
  // publishing it afterwards stores nothing.
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(start->publish(allow_all, [] {}), false);
  // Even a token taken after the shutdown does not help.
  EXPECT_FALSE(begin_microphone(state, stops, state.listening_stop_token()));
  EXPECT_FALSE(state.is_listening());
}

// A change that came before the start registered, where no stop could reach it, is seen as it registers.
TEST(AppStateListening, AStartWhoseSourcesItsCheckRefusesRegistersNothing) {
  AppState state = make_state();
  int stops = 0;
  const Result<void> paused = fail(TavikError::privacy_blocked("Tavik is paused. Resume to ask again."));
  std::vector<AudioSource> checked;
  const Result<std::optional<ListeningStart>> refused =
      state.begin_listening(std::make_shared<FakeListener>(stops), {AudioSource::SystemAudio, AudioSource::Microphone},
                            [&](const std::vector<AudioSource>& sources) {
                              // Keeps what the check was given, to prove that it sees all sources
                              // of the start in their order.
                              checked = sources;
                              return paused;
                            },
                            state.listening_stop_token(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), paused.error().message());
  EXPECT_EQ(checked, (std::vector<AudioSource>{AudioSource::SystemAudio, AudioSource::Microphone}));
  // Had the refused start stayed registered, this stop would have found it and answered true.
  EXPECT_FALSE(state.stop_listening()) << "a refused start was registered";

  std::optional<ListeningStart> next = begin_microphone(state, stops, state.listening_stop_token());
  ASSERT_TRUE(next) << "a refused start kept the next one waiting";
  EXPECT_EQ(next->publish(allow_all, [] {}), true);
  EXPECT_TRUE(state.is_listening());
}

TEST(AppStateSettings, ASnapshotKeepsItsValuesAfterTheLiveDocumentIsReplaced) {
  AppState state = make_state();
  // The snapshot is a copy, so it keeps "en" when the live settings change to "de".
  const Settings before = state.settings_snapshot();
  Settings changed = before;
  changed.listen.language = "de";
  state.replace_settings(changed);
  EXPECT_EQ(before.listen.language, "en");
  EXPECT_EQ(state.settings_snapshot().listen.language, "de");
}

TEST(EnabledSources, SystemAudioComesFirst) {
  // The arguments are microphone, then system audio, but the result lists system audio first.
  EXPECT_EQ(enabled_sources(false, false), std::vector<AudioSource>{});
  EXPECT_EQ(enabled_sources(true, false), std::vector<AudioSource>{AudioSource::Microphone});
  EXPECT_EQ(enabled_sources(true, true), (std::vector<AudioSource>{AudioSource::SystemAudio, AudioSource::Microphone}));
}

}  // namespace
}  // namespace tavik
