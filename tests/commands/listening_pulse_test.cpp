// Starts of listening that a stop meets, through the dispatcher, against a PulseAudio daemon of the test's own:
// after the stop no record stream is left on the sound server.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

  // The record streams of clients, one line each (the microphone's remapping has one of its own, owned by no
  // client); none when pactl failed.
  std::optional<std::string> record_streams() const {
    const std::optional<std::string> listed = daemon.pactl({"list", "source-outputs", "short"});
    if (!listed) return std::nullopt;
    std::string streams;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, source, client;
      if (fields >> index >> source >> client && client != "-") streams += line + "\n";
    }
    return streams;
  }

  // Waits (bounded) until no client records.
  bool no_record_stream_within(std::chrono::milliseconds limit = 10s) const {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (record_streams() == "") return true;
    }
    return false;
  }

  test::PulseDaemon daemon{kDevices};
  fakes::HeldDeviceOpens held{audio::pulse_backend};
};

// System audio's stream is open and the microphone's open is held when the stop comes: the open stream is
// gone before the start ends, the microphone's is let go as soon as it opens, and none is left.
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
    held.let_through(1);
    arrivals += 2;
    ASSERT_TRUE(held.wait_for_arrivals(arrivals));
    const std::optional<std::string> before = record_streams();
    ASSERT_TRUE(before);
    EXPECT_EQ(std::ranges::count(*before, '\n'), 1) << "system audio is not being recorded:\n" << *before;

    EXPECT_TRUE(call(c.command).ok);
    EXPECT_TRUE(no_record_stream_within()) << "still recording while the start waits:\n" << *record_streams();

    held.let_through(1);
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
    // listening, and the kill switch stops that run like any other.
    EXPECT_TRUE(answer->ok) << answer->json;
    EXPECT_TRUE(held.wait_until_all_gone());
    EXPECT_TRUE(no_record_stream_within()) << *record_streams();
    EXPECT_FALSE(state->is_listening());
    ok("release_kill_switch");
  }
}

}  // namespace
}  // namespace tavik::commands::testing
