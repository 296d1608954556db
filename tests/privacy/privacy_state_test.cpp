/*
 * Checks how a pause, the kill switch and the user's settings together decide whether an AI
 * request may run and which switches are shown as on. Tests drive a `PrivacyState` through a
 * manual clock, so time moves only when a test advances it, then read the outcome through `gate`,
 * which allows or refuses, and `status`, which builds the snapshot for display. The order of calls
 * matters: engaging the kill switch wipes a pause, while a pause set afterwards is kept. Later
 * tests pin the log lines, the serialized JSON and the `privacy:changed` event built from the same
 * status.
 */
#include "privacy/privacy.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_event_sink.hpp"

namespace tavik::privacy {
namespace {

using namespace std::chrono_literals;

// Compared word for word with the gate's error messages, so rewording one there fails these tests.
constexpr std::string_view kKilled = "Kill switch is on. AI requests and capture are stopped.";
constexpr std::string_view kPaused = "Tavik is paused. Resume to ask again.";
constexpr std::string_view kCloudOff =
    "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider.";

// 2024-05-01T09:30:00.250Z
constexpr std::int64_t kStart = 1'714'555'800'250;

// `compatible_url` only affects the outcome when the provider is `OpenAiCompatible`. Its default
// is a localhost address, which counts as local and so passes with cloud AI off.
Settings settings_with(ProviderId provider, bool cloud_ai, std::string compatible_url = "http://localhost:11434/v1") {
  Settings settings;
  settings.providers.active = provider;
  settings.privacy.cloud_ai_enabled = cloud_ai;
  settings.providers.openai_compatible.base_url = std::move(compatible_url);
  return settings;
}

TEST(PrivacyGate, RefusesInOrderKillSwitchPauseThenCloudOff) {
  struct Case {
    bool killed;
    bool paused;
    Settings settings;
    // Empty means the gate must let the request through.
    std::optional<std::string_view> refusal;
  };
  // Refusals rank kill switch, pause, cloud off. The last row breaks all three rules and must name
  // only the kill switch. Mock is refused while paused or killed although it passes with cloud AI
  // off: those two stop local providers as well. For `OpenAiCompatible` the URL decides, so the
  // same settings pass with localhost and are refused with a remote host.
  const std::vector<Case> cases = {
      {false, false, settings_with(ProviderId::Groq, true), std::nullopt},
      {false, false, settings_with(ProviderId::Groq, false), kCloudOff},
      {false, false, settings_with(ProviderId::Xai, false), kCloudOff},
      {false, false, settings_with(ProviderId::Mock, false), std::nullopt},
      {false, false, settings_with(ProviderId::OpenAiCompatible, false), std::nullopt},
      {false, false, settings_with(ProviderId::OpenAiCompatible, false, "https://llm.example.com/v1"), kCloudOff},
      {false, false, settings_with(ProviderId::OpenAiCompatible, true, "https://llm.example.com/v1"), std::nullopt},
      {false, true, settings_with(ProviderId::Mock, true), kPaused},
      {false, true, settings_with(ProviderId::Groq, false), kPaused},
      {true, false, settings_with(ProviderId::Mock, true), kKilled},
      {true, true, settings_with(ProviderId::Groq, false), kKilled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "killed=" << c.killed << " paused=" << c.paused
                                    << " provider=" << static_cast<int>(c.settings.providers.active)
                                    << " cloud=" << c.settings.privacy.cloud_ai_enabled);
    // A fresh clock and state for each row, so no pause or kill switch carries over to the next.
    fakes::ManualClock clock(kStart);
    PrivacyState state(clock.clock());
    // Engaging ends a pause, so the pause is recorded afterwards to have both hold at once.
    if (c.killed) state.engage_kill_switch();
    if (c.paused) state.pause_for(600);
    const auto verdict = gate(state, c.settings);
    if (!c.refusal) {
      EXPECT_TRUE(verdict.has_value());
      continue;
    }
    // `error()` is read only once a refusal is certain. A failed assertion here leaves the whole
    // test, so the remaining rows do not run.
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().kind(), ErrorKind::PrivacyBlocked);
    EXPECT_EQ(verdict.error().message(), *c.refusal);
    EXPECT_EQ(verdict.error().hint(), "Adjust this in Settings → Privacy.");
  }
}

TEST(PrivacyState, PauseEndsByItselfWhenItsTimeHasPassed) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  const Settings settings = settings_with(ProviderId::Groq, true);

  state.pause_for(600);
  ASSERT_FALSE(gate(state, settings).has_value());
  EXPECT_EQ(gate(state, settings).error().message(), kPaused);
  EXPECT_EQ(status(state, settings, false).paused_until, "2024-05-01T09:40:00.250Z");

  // The end is exclusive: 600 s is 600'000 ms, so the pause still holds at 599'999 ms and is over
  // at exactly 600'000 ms, when the clock equals the recorded end.
  clock.advance(599'999ms);
  EXPECT_TRUE(state.is_paused());
  clock.advance(1ms);
  EXPECT_FALSE(state.is_paused());
  // No `resume` was called; the clock alone reopens the gate and clears the timestamp in the
  // status.
  clock.advance(1s);
  EXPECT_TRUE(gate(state, settings).has_value());
  EXPECT_EQ(status(state, settings, false).paused_until, std::nullopt);
}

TEST(PrivacyState, KillSwitchEndsAPauseAndReleasingDoesNotBringItBack) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  const Settings settings = settings_with(ProviderId::Groq, true);

  state.pause_for(600);
  state.engage_kill_switch();
  // Zero stands for "no pause". Engaging erases the recorded end instead of hiding it, which is
  // why the release below finds nothing to restore although the 600 s have not passed.
  EXPECT_EQ(state.paused_until_ms(), 0);
  EXPECT_EQ(status(state, settings, false).paused_until, std::nullopt);
  state.release_kill_switch();
  EXPECT_TRUE(gate(state, settings).has_value());

  // A pause recorded while the kill switch is on takes effect once it is released.
  state.engage_kill_switch();
  state.pause_for(60);
  // Both hold now, and the gate names the kill switch first; the pause shows only after the
  // release.
  EXPECT_EQ(gate(state, settings).error().message(), kKilled);
  state.release_kill_switch();
  EXPECT_EQ(gate(state, settings).error().message(), kPaused);
  state.resume();
  EXPECT_TRUE(gate(state, settings).has_value());
}

TEST(PrivacyStatus, PausedUntilIsAUtcTimestampWithMilliseconds) {
  struct Case {
    std::int64_t now;
    std::uint64_t seconds;
    std::string_view shown;
  };
  // Each row carries over a calendar boundary or starts at the epoch. The first is one millisecond
  // before 29 February 2024; adding 1 s must give the leap day and keep the .999. The third starts
  // at clock zero, where the end is 60'000 and so still differs from the zero that means no pause.
  for (const auto& c : std::vector<Case>{{1'709'164'799'999, 1, "2024-02-29T00:00:00.999Z"},
                                         {946'684'799'000, 1, "2000-01-01T00:00:00.000Z"},
                                         {0, 60, "1970-01-01T00:01:00.000Z"},
                                         {4'102'444'799'001, 86'400, "2100-01-01T23:59:59.001Z"}}) {
    fakes::ManualClock clock(c.now);
    PrivacyState state(clock.clock());
    state.pause_for(c.seconds);
    EXPECT_EQ(status(state, Settings{}, false).paused_until, c.shown);
  }
}

TEST(PrivacyState, EveryChangeIsLoggedEachTimeEvenWithoutEffect) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  state.engage_kill_switch();
  state.engage_kill_switch();
  state.release_kill_switch();
  state.pause_for(600);
  state.resume();
  state.resume();
  // The gate check must add no line of its own: the six changes above account for all six expected
  // entries.
  ASSERT_TRUE(gate(state, Settings{}).has_value());

  std::vector<std::string> events;
  std::istringstream lines(log.finish());
  // Cuts each line after its first space, dropping the leading field that varies between runs. The
  // expected texts start with a space because a second one precedes the level.
  for (std::string line; std::getline(lines, line);) events.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(events, (std::vector<std::string>{
                        " WARN tavik_lib::privacy: privacy.kill_switch.engaged",
                        " WARN tavik_lib::privacy: privacy.kill_switch.engaged",
                        " INFO tavik_lib::privacy: privacy.kill_switch.released",
                        " INFO tavik_lib::privacy: privacy.paused seconds=600",
                        " INFO tavik_lib::privacy: privacy.resumed",
                        " INFO tavik_lib::privacy: privacy.resumed",
                    }));
}

TEST(PrivacyState, NewPauseReplacesTheOldOneEvenWhenShorter) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  state.pause_for(86'400);
  state.pause_for(60);
  // The end counts from now, not from the earlier end, and the longer pause does not win: 60 s
  // gives `kStart` + 60'000 ms.
  EXPECT_EQ(state.paused_until_ms(), kStart + 60'000);
}

TEST(PrivacyState, PauseSaturatesAtTheLastWritableInstant) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  const Settings settings;
  // Three ways to go too far. The first value overflows even unsigned 64-bit when multiplied by
  // 1000, the second gives a product just above the signed 64-bit maximum, and the third gives
  // 4e14 ms, which fits but lies beyond the year 9999.
  for (const std::uint64_t seconds :
       {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{std::numeric_limits<std::int64_t>::max()} / 1000 + 1,
        std::uint64_t{400'000'000'000}}) {
    SCOPED_TRACE(seconds);
    state.pause_for(seconds);
    // The last millisecond of the year 9999, the latest a four-digit year can show.
    EXPECT_EQ(state.paused_until_ms(), 253'402'300'799'999);
    EXPECT_TRUE(state.is_paused());
    EXPECT_EQ(status(state, settings, false).paused_until, "9999-12-31T23:59:59.999Z");
  }
}

TEST(PrivacyStatus, PauseAndKillSwitchHoldTheCaptureSwitches) {
  fakes::ManualClock clock(kStart);
  Settings settings = settings_with(ProviderId::Groq, true);
  // Everything is switched on in the settings, so a false below can only come from the pause or
  // the kill switch.
  settings.privacy.microphone_enabled = true;
  settings.privacy.system_audio_enabled = true;
  settings.privacy.screen_capture_enabled = true;
  settings.privacy.clipboard_enabled = true;
  settings.privacy.memory_enabled = true;

  PrivacyState state(clock.clock());
  const PrivacyStatus free = status(state, settings, false);
  EXPECT_TRUE(free.cloud_ai && free.microphone && free.system_audio && free.screen_capture && free.clipboard &&
              free.memory);

  state.pause_for(600);
  const PrivacyStatus paused = status(state, settings, false);
  EXPECT_FALSE(paused.cloud_ai || paused.microphone || paused.system_audio || paused.screen_capture ||
               paused.clipboard);
  // Memory is the one switch here that a pause leaves on; the kill switch turns it off too.
  EXPECT_TRUE(paused.memory);
  EXPECT_EQ(paused.paused_until, "2024-05-01T09:40:00.250Z");

  state.engage_kill_switch();
  const PrivacyStatus killed = status(state, settings, false);
  EXPECT_TRUE(killed.kill_switch_engaged);
  EXPECT_FALSE(killed.cloud_ai || killed.microphone || killed.system_audio || killed.screen_capture ||
               killed.clipboard || killed.memory);
  EXPECT_EQ(killed.paused_until, std::nullopt);
}

TEST(PrivacyStatus, LocalProviderMeansNoCloudAndProtectionNeedsTheCapability) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  // Cloud AI is enabled, yet the status must show it off, because a loopback address makes the
  // provider local and nothing goes to a cloud.
  Settings settings = settings_with(ProviderId::OpenAiCompatible, true, "http://127.0.0.1:8080/v1");

  const PrivacyStatus local = status(state, settings, false);
  EXPECT_FALSE(local.cloud_ai);
  EXPECT_TRUE(local.provider_is_local);
  EXPECT_EQ(local.active_provider, ProviderId::OpenAiCompatible);

  struct Case {
    bool setting;
    bool supported;
    bool shown;
  };
  // Shown as on only when the setting and the platform capability, passed as the last argument of
  // `status`, are both true.
  for (const auto& c :
       std::vector<Case>{{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}}) {
    settings.privacy.content_protection = c.setting;
    EXPECT_EQ(status(state, settings, c.supported).content_protection, c.shown) << c.setting << " " << c.supported;
  }
}

TEST(PrivacyStatus, JsonMembersInOrder) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  Settings settings = settings_with(ProviderId::OpenAiCompatible, true, "https://llm.example.com/v1");
  settings.privacy.microphone_enabled = true;
  // An exact string match, so member names, their order and the `null` for no pause are all fixed.
  // Only the microphone is set here; `memory` and `redactSecrets` are true by default.
  EXPECT_EQ(serialize(status(state, settings, false)),
            R"({"killSwitchEngaged":false,"pausedUntil":null,"cloudAi":true,"microphone":true,)"
            R"("systemAudio":false,"screenCapture":false,"clipboard":false,"memory":true,"contentProtection":false,)"
            R"("redactSecrets":true,"activeProvider":"openai_compatible","providerIsLocal":false})");

  state.pause_for(90);
  settings.providers.active = ProviderId::Mock;
  // 90 s after 09:30:00.250 is 09:31:30.250. `cloudAi` is now false on two counts, the pause and
  // the local provider, and `contentProtection` turns true because the capability is passed as
  // present.
  EXPECT_EQ(serialize(status(state, settings, true)),
            R"({"killSwitchEngaged":false,"pausedUntil":"2024-05-01T09:31:30.250Z","cloudAi":false,)"
            R"("microphone":false,"systemAudio":false,"screenCapture":false,"clipboard":false,"memory":true,)"
            R"("contentProtection":true,"redactSecrets":true,"activeProvider":"mock","providerIsLocal":true})");
}

TEST(PrivacyChanged, EmitsTheStatusAndReportsOrIgnoresAFailedDelivery) {
  fakes::ManualClock clock(kStart);
  PrivacyState state(clock.clock());
  const Settings settings;
  state.engage_kill_switch();
  const PrivacyStatus current = status(state, settings, false);

  fakes::RecordingEventSink sink;
  ASSERT_TRUE(emit_changed(sink, current).has_value());
  publish_status(sink, state, settings, false);
  // One event from each call: `emit_changed` sends the status it is given, `publish_status` builds
  // its own from the state, and the two payloads must be identical.
  const std::vector<fakes::RecordingEventSink::Event> expected(2, {"privacy:changed", serialize(current)});
  EXPECT_EQ(sink.events(), expected);

  fakes::RecordingEventSink broken;
  broken.fail_with(TavikError::platform("no window"));
  const auto sent = emit_changed(broken, current);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TavikError::platform("no window"));
  // The same failure does not surface here; the count of two attempts shows that delivery was
  // still tried.
  publish_status(broken, state, settings, false);
  EXPECT_EQ(broken.attempts(), 2);
}

}  // namespace
}  // namespace tavik::privacy
