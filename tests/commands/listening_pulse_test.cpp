// Starts of listening that a stop meets, through the dispatcher, against a PulseAudio daemon of the test's own:
// after the stop no record stream is left on the sound server. The same with a daemon that answers nothing
// (stopped with SIGSTOP): the stops, and the exit, still come first.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/pulse_backend.hpp"
#include "command_fixture.hpp"
#include "secrets/key_store.hpp"
#include "support/held_device_opens.hpp"
#include "support/pulse_daemon.hpp"

namespace tavik::commands::testing {
namespace {

using namespace std::chrono_literals;

// System audio from a null sink's monitor, a microphone remapped from another null sink's monitor.
const std::vector<std::string> kDevices = {
    "load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2",
    "load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2",
    "load-module module-remap-source source_name=test_mic master=mic_feed.monitor",
    "set-default-sink speakers",
    "set-default-source test_mic",
};

// Both sources on, a local speech endpoint that is never reached (the null sinks only ever give silence).
class PulseListeningTest : public CommandTest {
 protected:
  PulseListeningTest() {
    Settings settings;
    settings.providers.active = ProviderId::OpenAiCompatible;
    settings.providers.openai_compatible.base_url = "http://127.0.0.1:9/v1";
    settings.privacy.system_audio_enabled = true;
    settings.privacy.microphone_enabled = true;
    settings.listen.auto_answer = false;
    replace_settings(settings);
    EXPECT_TRUE(secrets::set_api_key(state->secrets_service(), ProviderId::OpenAiCompatible, "test-key"));
    dispatcher.emplace(state, events, overlay, shortcuts, capabilities, nullptr, nullptr,
                       audio::listener::CaptureSetup{.backend = held.factory()});
  }

  ~PulseListeningTest() override {
    dispatcher.reset();
    state->stop_listening();
    held.let_all_through();
    EXPECT_TRUE(held.wait_until_all_gone());
    daemon.stop();
  }

  std::optional<std::string> record_streams() const { return daemon.client_record_streams(); }

  // Waits (bounded) until no client records.
  bool no_record_stream_within(std::chrono::milliseconds limit = 10s) const { return record_streams_within(0, limit); }

  // Waits (bounded) until clients record `count` streams.
  bool record_streams_within(std::ptrdiff_t count, std::chrono::milliseconds limit = 10s) const {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      const std::optional<std::string> streams = record_streams();
      if (streams && std::ranges::count(*streams, '\n') == count) return true;
    }
    return false;
  }

  test::PulseDaemon daemon{kDevices};
  fakes::HeldDeviceOpens held{audio::pulse_backend};
};

// System audio's stream is open and the microphone's open is held when the stop comes: the open stream is
// gone at once, the microphone's is let go as soon as it opens, and none is left.
TEST_F(PulseListeningTest, AStopOrTheKillSwitchDuringAStartLeavesNoRecordStream) {
  ASSERT_TRUE(daemon.ready());
  const struct {
    const char* name;
    std::string_view command;
    bool killed;
  } cases[] = {
      {"the stop command", "stop_listening", false},
      {"the kill switch", "engage_kill_switch", true},
  };
  std::size_t arrivals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PendingCall start(*dispatcher, "start_listening");
    held.let_through(AudioSource::SystemAudio);
    arrivals += 2;
    ASSERT_TRUE(held.wait_for_arrivals(arrivals));
    EXPECT_TRUE(record_streams_within(1)) << "system audio is not being recorded:\n" << record_streams().value_or("");

    EXPECT_TRUE(call(c.command).ok);
    EXPECT_TRUE(no_record_stream_within()) << "still recording while the start waits:\n" << *record_streams();

    held.let_through(AudioSource::Microphone);
    const std::optional<Answer> answer = start.wait();
    ASSERT_TRUE(answer) << "the start never answered";
    ASSERT_TRUE(answer->ok) << answer->json;
    EXPECT_EQ(Json::parse(answer->json)["listening"], false);
    EXPECT_TRUE(held.wait_until_all_gone());
    EXPECT_TRUE(no_record_stream_within()) << *record_streams();
    EXPECT_EQ(ok("listen_status")["listening"], false);
    EXPECT_EQ(ok("privacy_status")["killSwitchEngaged"], c.killed);
    ok("release_kill_switch");
  }
}

// The emergency stop pressed while a start is opening the real devices, again and again: whichever step of the
// start it meets, no record stream is left and nothing listens.
TEST_F(PulseListeningTest, TheKillSwitchWhileDevicesOpenLeavesNoRecordStream) {
  ASSERT_TRUE(daemon.ready());
  held.let_all_through();
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t arrived = held.arrived();
    const PendingCall start(*dispatcher, "start_listening");
    ASSERT_TRUE(held.wait_for_arrivals(arrived + 1)) << "no device was opened";
    ok("engage_kill_switch");
    const std::optional<Answer> answer = start.wait();
    ASSERT_TRUE(answer) << "the start never answered";
    // On a busy machine the start may even have stored its run just before the stop: then it answers
    // listening, and the kill switch stops that run like any other. Or its last look may find the kill switch
    // on before the stop has reached it: then it is refused.
    if (!answer->ok) {
      EXPECT_EQ(Json::parse(answer->json)["kind"], "privacy_blocked") << answer->json;
    }
    EXPECT_TRUE(held.wait_until_all_gone());
    EXPECT_TRUE(no_record_stream_within()) << *record_streams();
    EXPECT_FALSE(state->is_listening());
    ok("release_kill_switch");
  }
}

// The calls of a test in the order they were answered, whichever thread answered them.
class AnswerOrder {
 public:
  void invoke(const Dispatcher& dispatcher, std::string_view name, std::string_view args = "{}") {
    EXPECT_TRUE(dispatcher.invoke(name, args, [this, name = std::string(name)](Answer answer) {
      const std::scoped_lock lock(mutex_);
      answered_.emplace_back(name, std::move(answer));
      changed_.notify_all();
    }));
  }

  // Waits (bounded) for the answer of `name`.
  std::optional<Answer> wait_for(std::string_view name, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<Answer> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [answered, answer] : answered_)
        if (answered == name) found = answer;
      return found.has_value();
    });
    return found;
  }

  std::vector<std::string> order() const {
    const std::scoped_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& answered : answered_) names.push_back(answered.first);
    return names;
  }

 private:
  mutable std::mutex mutex_;  // guards answered_
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Answer>> answered_;
};

// Waits (bounded) until a capture thread has started.
bool a_capture_thread_within(std::chrono::milliseconds limit = 10s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    if (!audio_thread_names().empty()) return true;
  }
  return false;
}

// The settings page asks for the devices while the sound server answers nothing: the emergency stop and the stop
// command are answered while the listing still waits, and the listing then says that the server did not answer
// instead of listing no device. Once the server goes on, a new listing lists both devices.
TEST_F(PulseListeningTest, DaemonStopsAnsweringTheStopsAnswerFirstAndTheDeviceListSaysTheServerDidNotAnswer) {
  ASSERT_TRUE(daemon.ready());
  held.let_all_through();
  ASSERT_TRUE(daemon.freeze());

  AnswerOrder answers;
  answers.invoke(*dispatcher, "audio_devices");
  answers.invoke(*dispatcher, "engage_kill_switch");
  answers.invoke(*dispatcher, "stop_listening");
  const std::optional<Answer> listed = answers.wait_for("audio_devices");
  ASSERT_TRUE(listed) << "the listing never answered";
  EXPECT_EQ(answers.order(), (std::vector<std::string>{"engage_kill_switch", "stop_listening", "audio_devices"}));
  EXPECT_FALSE(listed->ok) << listed->json;
  const Json error = Json::parse(listed->json);
  EXPECT_EQ(error["kind"], "platform") << listed->json;
  EXPECT_EQ(error["message"],
            "Desktop integration failed: the sound server did not answer in time, so the audio devices could not be "
            "listed");

  daemon.thaw();
  EXPECT_EQ(ok("audio_devices").size(), 2U);
}

// A sound server stopped long enough that its socket's queue of waiting connections is full: the system refuses a
// connection at once, as it does where no server runs, yet every listing and every start, however many, says that
// the server did not answer and never that there is no device. Once the server goes on, the devices are listed.
TEST_F(PulseListeningTest, DaemonStopsAnsweringWithItsConnectionQueueFullAndEveryAskStillSaysSo) {
  ASSERT_TRUE(daemon.ready());
  held.let_all_through();
  ASSERT_TRUE(daemon.freeze());
  ASSERT_TRUE(daemon.fill_connection_queue());

  // The message of a call's failure, or what it answered instead.
  const auto failure = [this](std::string_view name) {
    const Answer answer = call(name);
    const Json json = Json::parse(answer.json);
    if (answer.ok || !json.is_object()) return "answered " + answer.json;
    return json.value("message", answer.json);
  };
  const std::string unanswered(audio::kNoAnswer);
  for (int ask = 1; ask <= 10; ++ask) {
    SCOPED_TRACE(ask);
    EXPECT_EQ(failure("audio_devices"),
              "Desktop integration failed: " + unanswered + ", so the audio devices could not be listed");
    EXPECT_EQ(failure("start_listening"),
              "Desktop integration failed: No audio source could be opened. System audio: " + unanswered +
                  "; Microphone: " + unanswered);
    EXPECT_FALSE(state->is_listening());
  }

  // The server takes the waiting connections first: until it has, a new one may still be refused.
  daemon.thaw();
  std::optional<Json> listed;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    const Answer answer = call("audio_devices");
    if (answer.ok && (listed = Json::parse(answer.json))->size() == 2) break;
  }
  ASSERT_TRUE(listed) << "the devices were not listed once the server went on";
  EXPECT_EQ(listed->size(), 2U) << listed->dump();
}

// A start of listening meets a sound server that answers nothing, then the emergency stop: while the server still
// answers nothing, both are answered, the start saying that nothing listens (it may answer even before the stop
// has, since the stop ends its wait at once), and its capture threads end; once the server goes on, nothing
// records.
TEST_F(PulseListeningTest, DaemonStopsAnsweringTheKillSwitchWinsOverAStartAndNothingRecords) {
  ASSERT_TRUE(daemon.ready());
  held.let_all_through();
  ASSERT_TRUE(daemon.freeze());

  AnswerOrder answers;
  answers.invoke(*dispatcher, "start_listening");
  ASSERT_TRUE(a_capture_thread_within()) << "the start opened no device";
  answers.invoke(*dispatcher, "engage_kill_switch");
  const std::optional<Answer> started = answers.wait_for("start_listening");
  ASSERT_TRUE(started) << "the start never answered";
  const std::optional<Answer> killed = answers.wait_for("engage_kill_switch");
  ASSERT_TRUE(killed && killed->ok);
  ASSERT_TRUE(started->ok) << started->json;
  EXPECT_EQ(Json::parse(started->json)["listening"], false);
  EXPECT_TRUE(audio_threads_end_within()) << "a capture still waits on the sound server after the stop";

  daemon.thaw();
  EXPECT_TRUE(no_record_stream_within()) << *record_streams();
  EXPECT_EQ(ok("listen_status")["listening"], false);
  EXPECT_FALSE(state->is_listening());
}

// Quitting while a device listing and a start of listening wait on a sound server that answers nothing: the exit
// stops and joins both tasks, which have answered by then, the listing as cancelled (stopped, not run out), the
// start as cancelled or as stopped, and the capture threads end, all while the server still answers nothing.
TEST_F(PulseListeningTest, DaemonStopsAnsweringQuittingEndsTheListingAndTheStartAtOnce) {
  ASSERT_TRUE(daemon.ready());
  held.let_all_through();
  ASSERT_TRUE(daemon.freeze());

  AnswerOrder answers;
  answers.invoke(*dispatcher, "audio_devices");
  answers.invoke(*dispatcher, "start_listening");
  ASSERT_TRUE(a_capture_thread_within()) << "the start opened no device";
  state->shut_down();
  EXPECT_EQ(answers.order().size(), 2U) << "the exit did not wait for every task";
  const std::optional<Answer> listed = answers.wait_for("audio_devices", 0s);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->ok) << listed->json;
  EXPECT_EQ(Json::parse(listed->json)["kind"], "cancelled") << listed->json;
  // The exit stops listening before it stops the tasks: the start may see either first.
  const std::optional<Answer> started = answers.wait_for("start_listening", 0s);
  ASSERT_TRUE(started);
  const Json start = Json::parse(started->json);
  EXPECT_EQ(started->ok ? start["listening"] : start["kind"], started->ok ? Json(false) : Json("cancelled"))
      << started->json;
  EXPECT_TRUE(audio_threads_end_within()) << "a capture still waits on the sound server after the exit";
}

}  // namespace
}  // namespace tavik::commands::testing
