#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/settings_json.hpp"
#include "db/db_test_support.hpp"
#include "db/history.hpp"
#include "db/settings_row.hpp"
#include "support/fake_credential_store.hpp"
#include "support/fake_global_shortcuts.hpp"
#include "support/fake_listener.hpp"
#include "support/fake_overlay_control.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scoped_env.hpp"

namespace tavik::fakes {
inline void PrintTo(const RecordingEventSink::Event& event, std::ostream* out) {
  *out << event.name << " " << event.payload.substr(0, 300);
}
}  // namespace tavik::fakes

// The tests compare whole answers; the shell itself never needs to.
namespace tavik::shell {
inline bool operator==(const CommandAnswer& a, const CommandAnswer& b) { return a.ok == b.ok && a.json == b.json; }
inline void PrintTo(const CommandAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "success " : "rejection ") << answer.json.substr(0, 300);
}
}  // namespace tavik::shell

namespace tavik::commands::testing {

using db::testing::ManualClock;
using db::testing::RawDb;
using db::testing::TempDir;
using Json = nlohmann::ordered_json;

// A spawned command answers later, from its task: wait (bounded) for that one answer.
inline Answer spawned_call(const Dispatcher& dispatcher, std::string_view name, std::string_view args) {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<Answer> answers;
  EXPECT_TRUE(dispatcher.invoke(name, args, [&](Answer answer) {
    const std::scoped_lock lock(mutex);
    answers.push_back(std::move(answer));
    answered.notify_all();
  }));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(20), [&] { return !answers.empty(); })) << name;
  return answers.empty() ? Answer{} : answers.front();
}

// One call answered later, from its task: the test goes on meanwhile and waits (bounded) for it when it
// needs the answer.
class PendingCall {
 public:
  PendingCall(const Dispatcher& dispatcher, std::string_view name, std::string_view args = "{}") {
    EXPECT_TRUE(dispatcher.invoke(name, args, [state = state_](Answer answer) {
      const std::scoped_lock lock(state->mutex);
      state->answer = std::move(answer);
      state->answered.notify_all();
    }));
  }

  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mutex);
    state_->answered.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;  // guards answer
    std::condition_variable answered;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The capture threads of listening runs, by name; Linux keeps the first 15 bytes of a thread's name.
inline std::set<std::string> audio_thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("tavik-audio-")) names.insert(name);
  }
  return names;
}

// A capture thread let go of while its device was opening ends on its own, once the open has returned.
inline bool audio_threads_end_within(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (audio_thread_names().empty()) return true;
  }
  return false;
}

// A dispatcher over a real database in a temporary directory, with fakes for the windows, the event
// delivery, the global shortcuts, the credential store and the environment's API keys.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    secrets::set_credential_store(credentials);
    auto opened = db::Db::open(dir / "tavik.db", clock.clock());
    if (!opened) ADD_FAILURE() << opened.error().debug();
    database = opened.value_or(nullptr);
    state = std::make_shared<AppState>(dir / "tavik.db", dir / "logs", database, Settings{},
                                       std::make_shared<privacy::PrivacyState>(clock.clock()));
    dispatcher.emplace(state, events, overlay, shortcuts, capabilities);
  }
  ~CommandTest() override {
    dispatcher.reset();
    secrets::set_credential_store(nullptr);
  }

  // Calls the command and checks it answered exactly once before `invoke` returned; a command that runs as
  // a task is waited for instead.
  Answer call(std::string_view name, std::string_view args = "{}") {
    if (runs_in_task(name)) return spawned_call(*dispatcher, name, args);
    std::vector<Answer> answers;
    const bool handled = dispatcher->invoke(name, args, [&answers](Answer answer) { answers.push_back(answer); });
    EXPECT_TRUE(handled) << name << " is not routed";
    EXPECT_EQ(answers.size(), 1u) << name << " must answer once, inline";
    return answers.empty() ? Answer{} : answers.front();
  }

  // The result of a call that must succeed.
  Json ok(std::string_view name, std::string_view args = "{}") {
    const Answer answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << " failed: " << answer.json;
    return Json::parse(answer.json);
  }

  // The TavikError object of a call that must fail in its body.
  Json error(std::string_view name, std::string_view args = "{}") {
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name << " succeeded: " << answer.json;
    const Json json = Json::parse(answer.json);
    EXPECT_TRUE(json.is_object()) << name << " was refused instead: " << answer.json;
    return json;
  }

  // The transport text of a call refused before its body ran.
  std::string refusal(std::string_view name, std::string_view args) {
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name << " succeeded: " << answer.json;
    const Json json = Json::parse(answer.json);
    EXPECT_TRUE(json.is_string()) << name << " failed in its body instead: " << answer.json;
    return json.is_string() ? json.get<std::string>() : std::string();
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : events->events()) names.push_back(event.name);
    return names;
  }

  // Starts a listening run on `devices`; its stops are counted in `listener_stops`.
  void start_listening(std::vector<AudioDevice> devices = {{AudioSource::Microphone, "Test mic", 48000, 1}}) {
    ASSERT_TRUE(
        fakes::store_running(*state, std::make_shared<fakes::FakeListener>(std::move(devices), listener_stops)));
  }

  // Stores a document directly, as an earlier run of the program would have.
  void replace_settings(const Settings& settings) {
    ASSERT_TRUE(db::save_settings(*database, settings));
    state->replace_settings(settings);
  }

  db::Session new_session(Mode mode = Mode::General) {
    auto session = db::create_session(*database, mode);
    EXPECT_TRUE(session) << session.error().debug();
    return session.value_or(db::Session{});
  }

  RawDb raw() const { return RawDb(dir / "tavik.db"); }

  TempDir dir;
  ManualClock clock{db::testing::reference_time()};
  std::shared_ptr<fakes::FakeCredentialStore> credentials = std::make_shared<fakes::FakeCredentialStore>();
  // No API key from the machine's own environment may leak into the key statuses.
  fakes::ScopedEnv groq_key{"GROQ_API_KEY", std::nullopt};
  fakes::ScopedEnv xai_key{"XAI_API_KEY", std::nullopt};
  fakes::ScopedEnv compatible_key{"OPENAI_COMPATIBLE_API_KEY", std::nullopt};
  std::shared_ptr<db::Db> database;
  std::shared_ptr<AppState> state;
  std::shared_ptr<fakes::RecordingEventSink> events = std::make_shared<fakes::RecordingEventSink>();
  std::shared_ptr<fakes::FakeOverlayControl> overlay = std::make_shared<fakes::FakeOverlayControl>(events);
  tavik::testing::FakeGlobalShortcuts shortcuts;
  shell::Capabilities capabilities{.content_protection = false, .skip_taskbar = true, .transparency = true};
  std::shared_ptr<std::atomic<int>> listener_stops = std::make_shared<std::atomic<int>>(0);
  std::optional<Dispatcher> dispatcher;
};

}  // namespace tavik::commands::testing
