// The key commands through the dispatcher, as the pages call them, against a real keyring daemon that stops
// answering (SIGSTOP, as a hung daemon) or goes away while its dialog shows. Each test runs again inside a
// private session bus with its own HOME (x11_session.hpp), with the daemon of tests/secrets/keyring_session.sh.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "secrets/key_store.hpp"
#include "support/app_session.hpp"
#include "support/log_capture.hpp"
#include "support/private_keyring.hpp"
#include "support/x11_session.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using test::PrivateKeyring;
using testing::CommandTest;
using testing::Json;
using testing::PendingCall;

std::filesystem::path test_dir() { return std::getenv("TAVIK_TEST_DIR"); }

// Whether the process sits stopped by a signal right now.
bool is_stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto state = line.rfind(") ");
  return state != std::string::npos && line.compare(state + 2, 1, "T") == 0;
}

// What happened, in the order it happened, from whichever thread it happened on.
class Happenings {
 public:
  void add(std::string what) {
    const std::lock_guard lock(mutex_);
    list_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::vector<std::string> list() const {
    const std::lock_guard lock(mutex_);
    return list_;
  }
  // Waits, at most `limit`, until `what` happened; whether it did.
  bool wait_for(const std::string& what, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::ranges::find(list_, what) != list_.end(); });
  }

 private:
  mutable std::mutex mutex_;  // guards list_
  std::condition_variable changed_;
  std::vector<std::string> list_;
};

class KeyringCommands : public CommandTest {
 protected:
  // The real Secret Service in place of the fixture's fake.
  KeyringCommands() { secrets::set_credential_store(nullptr); }

  // Calls `name` and, when it answers, notes `note` and keeps the answer.
  void call_noting(std::string_view name, std::string_view args, std::string note, Happenings& happened,
                   std::optional<Answer>& kept, std::mutex& mutex) {
    ASSERT_TRUE(dispatcher->invoke(name, args, [&, note](Answer answer) {
      {
        const std::lock_guard lock(mutex);
        kept = std::move(answer);
      }
      happened.add(note);
    }));
  }

  // A key stored while the daemon answers, and the daemon's PID.
  pid_t daemon_with_a_stored_key() {
    EXPECT_EQ(ok("set_api_key", R"({"provider":"groq","key":"gsk-stored-in-the-keyring"})"), nullptr);
    EXPECT_EQ(ok("key_statuses")[0]["status"], "keystore");
    return test::secret_service_pid();
  }
};

TEST_F(KeyringCommands, DaemonStopsAnsweringYetTheKillSwitchAnswersFirstAndAStoredKeyNeverReadsMissing) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir());
  ASSERT_TRUE(keyring.ready());
  const pid_t daemon = daemon_with_a_stored_key();
  ASSERT_GT(daemon, 0);

  std::optional<test::StoppedProcess> stopped(std::in_place, daemon);
  ASSERT_TRUE(test::wait_until([&] { return is_stopped(daemon); }, 10s));

  Happenings happened;
  std::mutex mutex;
  std::optional<Answer> statuses;
  bool stopped_when_answered = false;
  ASSERT_TRUE(dispatcher->invoke("key_statuses", "{}", [&](Answer answer) {
    {
      const std::lock_guard lock(mutex);
      statuses = std::move(answer);
      stopped_when_answered = is_stopped(daemon);
    }
    happened.add("key_statuses answered");
  }));
  const Answer engaged = call("engage_kill_switch");
  happened.add("engage_kill_switch answered");
  EXPECT_TRUE(engaged.ok) << engaged.json;

  ASSERT_TRUE(happened.wait_for("key_statuses answered", 30s));
  EXPECT_EQ(happened.list(), (std::vector<std::string>{"engage_kill_switch answered", "key_statuses answered"}));
  {
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(stopped_when_answered) << "answered only once the daemon went on";
    ASSERT_TRUE(statuses && statuses->ok);
    EXPECT_EQ(Json::parse(statuses->json),
              Json::parse(R"([{"provider":"groq","status":"unavailable"},{"provider":"xai","status":"unavailable"},)"
                          R"({"provider":"openai_compatible","status":"unavailable"},)"
                          R"({"provider":"mock","status":"unavailable"}])"));
  }

  // A question reads its key as a turn does: the turn fails saying the keyring did not answer, not that no key
  // was set, while the daemon is still stopped.
  EXPECT_TRUE(call("release_kill_switch").ok);
  std::optional<std::string> turn_error;
  events->watch([&](const fakes::RecordingEventSink::Event& event) {
    if (event.name != "tavik:turn") return;
    const Json update = Json::parse(event.payload);
    if (update["type"] != "failed") return;
    const std::lock_guard lock(mutex);
    turn_error = update["error"].dump();
    stopped_when_answered = is_stopped(daemon);
    happened.add("turn failed");
  });
  const Answer asked = call("ask", R"({"question":"Is the keyring there?"})");
  ASSERT_TRUE(asked.ok) << asked.json;
  ASSERT_TRUE(happened.wait_for("turn failed", 30s));
  events->watch(nullptr);
  {
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(stopped_when_answered);
    ASSERT_TRUE(turn_error);
    EXPECT_EQ(Json::parse(*turn_error),
              Json::parse(R"({"kind":"provider_unconfigured","message":"Groq is not ready: the keyring did not answer )"
                          R"(when its API key was read. Try again in a moment.","retryable":false,)"
                          R"("hint":"If it keeps not answering, log out and in again to restart the keyring."})"));
  }

  stopped.reset();
  EXPECT_EQ(ok("key_statuses")[0]["status"], "keystore") << "the daemon answers again";

  // One line for each call the hung daemon held up: the status list and the turn's key read.
  const std::string text = log.finish();
  for (const std::string_view operation : {"StatusRead", "Read"}) {
    const std::string line =
        fmt::format("WARN tavik_lib::secrets: secrets.keyring.not_answering operation={} provider=Groq\n", operation);
    EXPECT_EQ(db::testing::occurrences(text, line), 1u) << line << "in " << text;
  }
  EXPECT_EQ(db::testing::occurrences(text, "secrets.keyring.not_answering"), 2u) << text;
  EXPECT_EQ(text.find("gsk-"), std::string::npos) << text;
}

TEST_F(KeyringCommands, DaemonStopsAnsweringAndTheExitEndsAPendingKeyReadAsCancelled) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir());
  ASSERT_TRUE(keyring.ready());
  const pid_t daemon = daemon_with_a_stored_key();
  ASSERT_GT(daemon, 0);
  const test::StoppedProcess stopped(daemon);
  ASSERT_TRUE(test::wait_until([&] { return is_stopped(daemon); }, 10s));

  // Listing models builds the provider, which reads the key; the read's deadline would answer
  // provider_unconfigured, the exit's stop answers cancelled.
  Happenings happened;
  std::mutex mutex;
  std::optional<Answer> models;
  call_noting("list_models", "{}", "list_models answered", happened, models, mutex);
  state->shut_down();
  happened.add("exit joined the tasks");

  EXPECT_EQ(happened.list(), (std::vector<std::string>{"list_models answered", "exit joined the tasks"}));
  EXPECT_TRUE(is_stopped(daemon));
  const std::lock_guard lock(mutex);
  ASSERT_TRUE(models);
  EXPECT_EQ(Json::parse(models->json)["kind"], "cancelled") << models->json;
  const std::string text = log.finish();
  EXPECT_EQ(text.find("not_answering"), std::string::npos) << "an exit is not a keyring that did not answer: " << text;
}

// A keyring that crashes, is replaced or is quit while its dialog is open: the command that waited on the dialog
// answers cancelled, saying so, the windows hear that the wait is over, and the log says which dialog it was.
TEST_F(KeyringCommands, ACallWhoseKeyringGoesAwayDuringItsDialogAnswersCancelledAndTheLogNamesTheDialog) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  const test::X11Display display;
  ASSERT_TRUE(display.ready());
  const struct {
    bool key_stored_first;
    std::string_view status;  // the key's status before the call
    std::string_view command;
    std::string_view args;
    std::string_view shown;  // the payload of the dialog event
  } cases[] = {
      // With no keyring on disk yet, a save waits on the dialog that makes one. It goes first: the other case
      // leaves a keyring behind.
      {false, "missing", "set_api_key", R"({"provider":"groq","key":"gsk-never-in-the-log"})",
       R"({"dialog":"create"})"},
      {true, "locked", "unlock_keyring", "{}", R"({"dialog":"unlock"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.key_stored_first) {
      const PrivateKeyring first(TAVIK_KEYRING_SESSION_SCRIPT, test_dir());
      ASSERT_TRUE(first.ready());
      daemon_with_a_stored_key();
    }
    // Started again without the password, the daemon holds the key locked.
    const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir(), PrivateKeyring::Start::Locked);
    ASSERT_TRUE(keyring.ready());
    ASSERT_EQ(ok("key_statuses")[0]["status"], c.status);
    // The dialog of the case before may still be on its way off the screen.
    ASSERT_TRUE(test::wait_until([] { return test::keyring_dialog().empty(); }, 20s)) << "an old dialog stayed";
    events->clear();

    const PendingCall calling(*dispatcher, c.command, c.args);
    ASSERT_TRUE(test::wait_until([] { return !test::keyring_dialog().empty(); }, 20s)) << "no dialog showed";
    const pid_t daemon = test::secret_service_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGKILL), 0);

    const std::optional<Answer> answer = calling.wait(30s);
    ASSERT_TRUE(answer) << "the call never answered";
    EXPECT_EQ(Json::parse(answer->json),
              Json::parse(R"({"kind":"cancelled","message":"The keyring closed before its dialog was answered, so )"
                          R"(nothing changed.","retryable":false,"hint":null})"));
    EXPECT_EQ(events->events(), (std::vector<fakes::RecordingEventSink::Event>{
                                    {"keyring:dialog", std::string(c.shown)},
                                    {"keyring:dialog", R"({"dialog":null})"},
                                }));
  }
  const std::string text = log.finish();
  for (const std::string_view dialog : {"Create", "Unlock"}) {
    const std::string line =
        fmt::format("WARN tavik_lib::secrets: secrets.keyring.closed_during_dialog dialog={}\n", dialog);
    EXPECT_EQ(db::testing::occurrences(text, line), 1u) << line << "in " << text;
  }
  EXPECT_EQ(text.find("gsk-"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavik::commands
