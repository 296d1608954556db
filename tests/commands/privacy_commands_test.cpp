/*
 * Checks the commands that pause, stop or report on the assistant's activity, and those that
 * manage provider keys. The privacy commands change the shared state, stop the turn and the
 * listener, and then send the resulting status, which is also their answer. Time comes from the
 * fixture's clock, which moves only when a test advances it, so pause ends can be compared
 * exactly. The key commands work on a fake credential store that can be locked, removed or made to
 * fail. While such a command waits on the store's dialog, its answer comes later through a
 * callback, so that test synchronises with it.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandTest;
using testing::Json;

class PrivacyCommands : public CommandTest {
 protected:
  // Registers a turn and returns a stop source that shares its stop state with the turn's abort
  // handle. A test can therefore see through its own copy that a command cancelled the turn.
  std::stop_source start_turn(std::string id) {
    std::stop_source source;
    // The source is passed on without a move, since a moved-from stop source has no stop state
    // left to watch.
    state->start_active_turn({std::move(id), runtime::AbortHandle(source)});
    return source;
  }
  // Gives the timestamp a pause of this length would end at if it began now. It matches the answer
  // only while the clock hasn't been advanced since the command.
  std::string in(std::chrono::seconds seconds) const { return format_timestamp(clock.now() + seconds); }
};

TEST_F(PrivacyCommands, EngagingStopsEverythingAndTellsTheWindowsInOrder) {
  // A pause is set first so that engaging can be seen to drop it. A null pausedUntil proves that,
  // because a pause set while the switch is on is reported.
  ok("pause_tavik", R"({"minutes":5})");
  const auto turn = start_turn("turn-1");
  start_listening();
  overlay->set_shown(true);
  // Leaves the event of the pause above out of the comparison.
  const auto before = events->events().size();

  const Answer answer = call("engage_kill_switch");

  ASSERT_TRUE(answer.ok) << answer.json;
  const Json status = Json::parse(answer.json);
  EXPECT_EQ(status["killSwitchEngaged"], true);
  EXPECT_EQ(status["pausedUntil"], nullptr);
  EXPECT_EQ(status["cloudAi"], false);
  EXPECT_TRUE(turn.stop_requested());
  EXPECT_EQ(state->active_turn_id(), std::nullopt);
  EXPECT_FALSE(state->is_listening());
  EXPECT_FALSE(overlay->shown());

  const auto all = events->events();
  const std::vector<fakes::RecordingEventSink::Event> sent(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                           all.end());
  // The status goes last, once listening has stopped and the overlay is hidden, and its payload is
  // the same text as the answer. A window reacting to it therefore finds the work already done.
  EXPECT_EQ(sent, (std::vector<fakes::RecordingEventSink::Event>{
                      {"tavik:listen", R"({"type":"stopped","reason":"stopped"})"},
                      {"overlay:hidden", "null"},
                      {"privacy:changed", answer.json},
                  }));
}

TEST_F(PrivacyCommands, PausingCancelsTheTurnAndStopsListeningButLeavesTheOverlay) {
  const auto turn = start_turn("turn-1");
  start_listening();
  overlay->set_shown(true);

  const Answer answer = call("pause_tavik", R"({"minutes":10})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(Json::parse(answer.json)["pausedUntil"], in(600s));
  EXPECT_TRUE(turn.stop_requested());
  EXPECT_FALSE(state->is_listening());
  EXPECT_EQ(listener_stops->load(), 1);
  EXPECT_TRUE(overlay->shown());
  // Pausing makes no call to the overlay at all, not even one that would leave it shown.
  EXPECT_TRUE(overlay->calls().empty());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tavik:listen", "privacy:changed"}));
  EXPECT_EQ(events->events().back().payload, answer.json);
}

TEST_F(PrivacyCommands, WithNothingRunningOnlyThePrivacyEventIsSent) {
  ok("pause_tavik", R"({"minutes":1})");
  ok("resume_tavik");
  ok("engage_kill_switch");
  ok("release_kill_switch");
  // Pause and resume send one event each, engaging sends two and release one, which makes five. No
  // listening event appears, unlike with stop_listening, which reports a stop even when nothing
  // ran.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"privacy:changed", "privacy:changed", "overlay:hidden",
                                                     "privacy:changed", "privacy:changed"}));
  EXPECT_EQ(ok("cancel_turn"), nullptr);
  EXPECT_EQ(events->events().size(), 5u) << "cancelling emits nothing";
}

TEST_F(PrivacyCommands, PauseLengthIsOneMinuteToOneDay) {
  // Minutes are kept as text so that they enter the JSON exactly as written, including the largest
  // unsigned 64-bit value. That last case would overflow if minutes were converted to a smaller
  // unit before being limited to 1440, which is 86400 seconds.
  const struct {
    const char* minutes;
    std::chrono::seconds length;
  } cases[] = {
      {"0", 60s},
      {"1", 60s},
      {"90", 5400s},
      {"1440", 86400s},
      {"1441", 86400s},
      {"100000", 86400s},
      {"18446744073709551615", 86400s},
  };
  for (const auto& c : cases) {
    const Json status = ok("pause_tavik", std::string(R"({"minutes":)") + c.minutes + "}");
    EXPECT_EQ(status["pausedUntil"], in(c.length)) << c.minutes;
  }
}

TEST_F(PrivacyCommands, TheKillSwitchAndThePauseKeepEachOther) {
  // A pause set while the kill switch is on takes effect when it is released.
  ok("engage_kill_switch");
  // The pause is accepted and stored although the switch already blocks everything; releasing the
  // switch then uncovers it.
  EXPECT_EQ(ok("pause_tavik", R"({"minutes":30})")["killSwitchEngaged"], true);
  const Json released = ok("release_kill_switch");
  EXPECT_EQ(released["killSwitchEngaged"], false);
  EXPECT_EQ(released["pausedUntil"], in(1800s));

  // Resuming does not release the kill switch.
  ok("engage_kill_switch");
  const Json resumed = ok("resume_tavik");
  EXPECT_EQ(resumed["killSwitchEngaged"], true);
  EXPECT_EQ(resumed["pausedUntil"], nullptr);

  // A pause runs out by itself.
  ok("release_kill_switch");
  ok("pause_tavik", R"({"minutes":1})");
  // One second past the 60-second pause. No command or timer ends it: the status compares the end
  // with the clock when asked.
  clock.advance(61s);
  EXPECT_EQ(ok("privacy_status")["pausedUntil"], nullptr);
}

TEST_F(PrivacyCommands, FailuresToHideOrToTellTheWindowsDoNotFailThePrivacyCommands) {
  overlay->fail_with(TavikError::platform("the overlay window is missing"));
  events->fail_with(TavikError::platform("no web view"));
  EXPECT_EQ(ok("engage_kill_switch")["killSwitchEngaged"], true);
  EXPECT_EQ(ok("pause_tavik", R"({"minutes":2})")["pausedUntil"], in(120s));
  EXPECT_EQ(ok("resume_tavik")["pausedUntil"], nullptr);
  EXPECT_EQ(ok("release_kill_switch")["killSwitchEngaged"], false);
  // Reads the state itself, since the answers alone wouldn't prove that it changed. An end of 0
  // means no pause.
  EXPECT_TRUE(state->privacy().paused_until_ms() == 0 && !state->privacy().kill_switch_engaged());
}

TEST_F(PrivacyCommands, CancelTurnAnswersTheCancelledTurnOnce) {
  const auto turn = start_turn("8d3c1a52-0000-4000-8000-000000000001");
  EXPECT_EQ(ok("cancel_turn"), "8d3c1a52-0000-4000-8000-000000000001");
  EXPECT_TRUE(turn.stop_requested());
  // The first call emptied the slot, so there is no turn left to name.
  EXPECT_EQ(ok("cancel_turn"), nullptr);
}

TEST_F(PrivacyCommands, TheStatusClaimsContentProtectionOnlyWhenTheMachineCanGiveIt) {
  Settings settings;
  settings.privacy.content_protection = true;
  state->replace_settings(settings);
  EXPECT_EQ(ok("privacy_status")["contentProtection"], false);

  // Shares the state, and with it the setting, so the capability is the one difference. Protection
  // is claimed only when both are true.
  Dispatcher capable(state, events, overlay, shortcuts, {.content_protection = true});
  Answer answer;
  ASSERT_TRUE(capable.invoke("privacy_status", "{}", [&answer](Answer a) { answer = std::move(a); }));
  EXPECT_EQ(Json::parse(answer.json)["contentProtection"], true);
}

TEST_F(PrivacyCommands, PrivacyStatusHasItsMembersInOrderAndChangesNothing) {
  const Answer answer = call("privacy_status");
  // Compared as text because parsing would lose the member order.
  EXPECT_EQ(answer.json,
            R"({"killSwitchEngaged":false,"pausedUntil":null,"cloudAi":true,"microphone":false,"systemAudio":false,)"
            R"("screenCapture":false,"clipboard":false,"memory":true,"contentProtection":false,"redactSecrets":true,)"
            R"("activeProvider":"groq","providerIsLocal":false})");
  EXPECT_TRUE(events->events().empty());
}

TEST_F(PrivacyCommands, KeyStatusesSayWhereEachKeyWouldComeFrom) {
  const std::string service(secrets::kServiceName);
  credentials->put(service, "groq", "gsk-stored");
  // A stored key of blanks counts as no key, so the lookup moves on to the environment variable.
  credentials->put(service, "xai", "   ");
  const fakes::ScopedEnv xai("XAI_API_KEY", "xai-from-env");
  EXPECT_EQ(
      ok("key_statuses"),
      Json::parse(R"([{"provider":"groq","status":"keystore"},{"provider":"xai","status":"environment"},)"
                  R"({"provider":"openai_compatible","status":"missing"},{"provider":"mock","status":"missing"}])"));

  credentials->make_unavailable("no secret service");
  // Index 1 is xai, whose variable doesn't depend on the store. Index 0 is groq, whose key was
  // only in the store, so it now reads as missing rather than failing the command.
  EXPECT_EQ(ok("key_statuses")[1]["status"], "environment");
  EXPECT_EQ(ok("key_statuses")[0]["status"], "missing");
}

TEST_F(PrivacyCommands, SetAndClearApiKey) {
  const std::string service(secrets::kServiceName);
  // Blanks and line ends around a pasted key are trimmed before it is stored.
  EXPECT_EQ(ok("set_api_key", R"({"provider":"groq","key":"  gsk-new \n"})"), nullptr);
  EXPECT_EQ(credentials->entry(service, "groq"), "gsk-new");
  // The provider may come as an object with a null value or, as in the clear below, as a plain
  // string. Both reach the same entry, whose name has a hyphen where the JSON has an underscore.
  EXPECT_EQ(ok("set_api_key", R"({"provider":{"openai_compatible":null},"key":"local"})"), nullptr);
  EXPECT_EQ(credentials->entry(service, "openai-compatible"), "local");

  EXPECT_EQ(error("set_api_key", R"({"provider":"mock","key":"k"})")["message"],
            "The mock provider does not use an API key.");
  // Only the ends are trimmed: a tab inside the key is refused, and nothing is stored.
  EXPECT_EQ(error("set_api_key", R"({"provider":"xai","key":"a\tb"})")["kind"], "invalid_input");
  EXPECT_EQ(credentials->entry(service, "xai"), std::nullopt);

  // Saving a blank key removes the stored one, so it acts as a clear.
  EXPECT_EQ(ok("set_api_key", R"({"provider":"groq","key":"   "})"), nullptr);
  EXPECT_EQ(credentials->entry(service, "groq"), std::nullopt);

  EXPECT_EQ(ok("clear_api_key", R"({"provider":"openai_compatible"})"), nullptr);
  EXPECT_EQ(credentials->entry(service, "openai-compatible"), std::nullopt);
  // Clearing succeeds for a provider that refuses to have a key set, because there is nothing to
  // remove.
  EXPECT_EQ(ok("clear_api_key", R"({"provider":"mock"})"), nullptr);

  credentials->fail_removes("the keyring is locked");
  const Json failed = error("clear_api_key", R"({"provider":"groq"})");
  EXPECT_EQ(failed, Json::parse(R"({"kind":"secret","message":"Could not reach the OS credential store: )"
                                R"(the keyring is locked","retryable":false,)"
                                R"("hint":"Tavik could not use the OS credential store on this machine."})"));
}

// The key commands on a locked keyring, or a save on a desktop with no keyring yet: each waits on the keyring's
// dialog without holding the caller, tells the windows which dialog it waits on, and changes nothing when the
// dialog is dismissed. That the wait is over is told only once the change is made, so a window that re-reads the
// statuses then sees it.
TEST_F(PrivacyCommands, KeyCommandsOnALockedKeyringWaitForItsDialogAndSaySo) {
  const std::string service(secrets::kServiceName);
  struct Case {
    const char* name;
    const char* args;
    bool has_keyring;
    bool answered;
    // The groq entry expected at the end; empty means that no entry is left.
    std::optional<std::string> groq_after;
  };
  const std::vector<Case> cases = {
      {"set_api_key", R"({"provider":"groq","key":"gsk-new"})", true, false, "gsk-old"},
      {"clear_api_key", R"({"provider":"groq"})", true, false, "gsk-old"},
      {"unlock_keyring", "{}", true, false, "gsk-old"},
      {"set_api_key", R"({"provider":"groq","key":"gsk-new"})", true, true, "gsk-new"},
      {"clear_api_key", R"({"provider":"groq"})", true, true, std::nullopt},
      {"unlock_keyring", "{}", true, true, "gsk-old"},
      {"set_api_key", R"({"provider":"groq","key":"gsk-new"})", false, false, std::nullopt},
      {"set_api_key", R"({"provider":"groq","key":"gsk-new"})", false, true, "gsk-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << (c.has_keyring ? "" : ", no keyring")
                                      << (c.answered ? ", answered" : ", dismissed"));
    // The old key goes in before the lock, so a dismissed dialog can be shown to have kept it.
    // Removing the keyring also drops what earlier cases stored, which is why a dismissed save
    // there ends with no entry.
    if (c.has_keyring) {
      credentials->put(service, "groq", "gsk-old");
      credentials->lock(fakes::FakeCredentialStore::Dialog::Held);
    } else {
      credentials->remove_keyring(fakes::FakeCredentialStore::Dialog::Held);
    }
    events->clear();
    // The outer optional is empty until the event that ends the wait is seen. The inner one holds
    // the entry at that moment, which may rightly be absent after a clear, so the two kinds of
    // empty have to stay apart.
    std::optional<std::optional<std::string>> groq_when_told_over;
    events->watch([&](const fakes::RecordingEventSink::Event& event) {
      if (event.payload == R"({"dialog":null})") groq_when_told_over = credentials->entry(service, "groq");
    });
    // The answer may arrive on another thread, so the mutex guards it and the condition variable
    // wakes the test.
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;
    ASSERT_TRUE(dispatcher->invoke(c.name, c.args, [&](Answer given) {
      const std::scoped_lock lock(mutex);
      answer = std::move(given);
      answered.notify_all();
    }));
    // Once the dialog is open the command has surely reached its wait. Without this step, the
    // check below could pass merely because the work had not begun.
    ASSERT_TRUE(credentials->wait_for_open_dialog(10s));
    {
      const std::scoped_lock lock(mutex);
      EXPECT_FALSE(answer.has_value()) << "answered while the dialog was open";
    }
    // Asked while the dialog is still open: a locked keyring shows as locked, and one that doesn't
    // exist has no key to offer.
    EXPECT_EQ(ok("key_statuses")[0]["status"], c.has_keyring ? "locked" : "missing")
        << "other commands answer meanwhile";
    const std::string shown = c.has_keyring ? R"({"dialog":"unlock"})" : R"({"dialog":"create"})";
    EXPECT_EQ(events->events(), (std::vector<fakes::RecordingEventSink::Event>{{"keyring:dialog", shown}}));

    credentials->answer_dialog(c.answered);
    std::unique_lock lock(mutex);
    // The predicate covers an answer that came before the wait began, and the limit turns a lost
    // answer into a failure instead of a hang.
    ASSERT_TRUE(answered.wait_for(lock, 10s, [&] { return answer.has_value(); }));
    if (c.answered) {
      EXPECT_EQ(answer->json, "null");
    } else {
      EXPECT_EQ(Json::parse(answer->json), Json::parse(R"({"kind":"cancelled","message":"Request cancelled",)"
                                                       R"("retryable":false,"hint":null})"));
    }
    // Read as soon as the answer is in, so the closing event has to be sent before the answer.
    // It's sent after a dismissal as well, or a window would go on showing the notice.
    EXPECT_EQ(events->events().back(), (fakes::RecordingEventSink::Event{"keyring:dialog", R"({"dialog":null})"}));
    ASSERT_TRUE(groq_when_told_over.has_value()) << "never told the wait was over";
    EXPECT_EQ(*groq_when_told_over, c.groq_after) << "told the wait was over before the change was made";
    EXPECT_EQ(credentials->entry(service, "groq"), c.groq_after);
    // Only a dismissed dialog on an existing keyring leaves it locked.
    EXPECT_EQ(credentials->locked(), c.has_keyring && !c.answered);
    // The watcher refers to locals of this pass, so it has to go before they do.
    events->watch(nullptr);
  }
}

TEST_F(PrivacyCommands, UnlockingAnOpenKeyringAsksNothing) {
  credentials->put(std::string(secrets::kServiceName), "groq", "gsk-stored");
  EXPECT_EQ(ok("unlock_keyring"), nullptr);
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(ok("key_statuses")[0]["status"], "keystore");
}

}  // namespace
}  // namespace tavik::commands
