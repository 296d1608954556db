#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/listener.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/held_device_opens.hpp"

namespace tavik::audio::listener {
namespace {

using namespace std::chrono_literals;

TEST(TranscriberConfig, TheRunsSettingsAreTidiedOnce) {
  const struct {
    const char* name;
    ListenerConfig config;
    std::string base_url;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
  } cases[] = {
      {"as given",
       {.base_url = "https://a.test/v1", .language = "en", .prompt = "Tavik"},
       "https://a.test/v1",
       "en",
       "Tavik"},
      {"trailing slashes, padded hints",
       {.base_url = "https://a.test/v1///", .language = " DE\t", .prompt = "  WebKit, GTK \n"},
       "https://a.test/v1",
       "de",
       "WebKit, GTK"},
      {"blank hints",
       {.base_url = "https://a.test", .language = "  ", .prompt = ""},
       "https://a.test",
       std::nullopt,
       std::nullopt},
      {"no hints", {.base_url = "https://a.test"}, "https://a.test", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerConfig config = c.config;
    config.api_key = " key ";
    config.model = " whisper ";
    const TranscriberConfig derived = transcriber_config(config, nullptr);
    EXPECT_EQ(derived.base_url, c.base_url);
    EXPECT_EQ(derived.language, c.language);
    EXPECT_EQ(derived.prompt, c.prompt);
    EXPECT_EQ(derived.api_key, " key ");
    EXPECT_EQ(derived.model, " whisper ");
    EXPECT_EQ(derived.highpass_hz, 80.0F);
    EXPECT_EQ(derived.target_rms, 0.12F);
    EXPECT_EQ(derived.max_gain, 8.0F);
  }
}

// Refused before any device is touched: the setup has no backend, which would fail every source.
TEST(ListenerStart, NoSourceOrNoKeyIsRefusedUpFront) {
  const struct {
    const char* name;
    std::vector<AudioSource> sources;
    std::string key;
    std::string message;
  } cases[] = {
      {"no source",
       {},
       "key",
       "No audio source is enabled. Turn on system audio or the microphone in Settings → Privacy."},
      {"empty key", {AudioSource::Microphone}, "", "Transcription is not ready: no API key has been set"},
      {"blank key", {AudioSource::Microphone}, " \t", "Transcription is not ready: no API key has been set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = listen_update_channel();
    ListeningRun run;
    auto started = start(run, ListenerConfig{.sources = c.sources, .base_url = "https://a.test", .api_key = c.key},
                         std::move(sender), CaptureSetup{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_TRUE(run.devices().empty());
  }
}

// A start of both sources over fake sound servers whose device opens wait for the test, on a thread of its own so
// that the test can act while it waits; going away lets every open through and waits for the start's answer.
class HeldStart {
 public:
  explicit HeldStart(ListeningRun& run) {
    thread_ = std::jthread([this, &run, updates = listen_update_channel().first]() mutable {
      answer_ = start(run,
                      ListenerConfig{.sources = {AudioSource::SystemAudio, AudioSource::Microphone},
                                     .base_url = "https://a.test",
                                     .api_key = "key"},
                      std::move(updates), CaptureSetup{.backend = held.factory(), .device_wait = 10min});
    });
  }
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  ~HeldStart() { held.let_all_through(); }

  Result<std::vector<ListenUpdate>> answer() {
    held.let_all_through();
    thread_.join();
    return *std::move(answer_);
  }

  std::shared_ptr<fakes::FakeAudioRecord> record = std::make_shared<fakes::FakeAudioRecord>();
  fakes::HeldDeviceOpens held{[record = record](std::stop_token) -> std::unique_ptr<AudioBackend> {
    return std::make_unique<fakes::FakeAudioBackend>(fakes::FakeAudioScript{}, record);
  }};

 private:
  std::optional<Result<std::vector<ListenUpdate>>> answer_;
  std::jthread thread_;  // last: it goes first, once the opens are let through
};

// Waits (bounded) until the run holds `count` devices.
bool devices_within(const ListeningRun& run, std::size_t count) {
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    if (run.devices().size() == count) return true;
  }
  return false;
}

const AudioDevice kSpeakers{AudioSource::SystemAudio, "Fake Speakers", 48000, 2};
const AudioDevice kMicrophone{AudioSource::Microphone, "Fake Microphone", 48000, 2};

// Both devices are asked for before either has answered, so slow devices cost the start one wait, not one each.
// They are still taken in the sources' order: the microphone, let through first, comes second.
TEST(ListenerStart, EverySourceOpensAtOnceAndTheDevicesKeepTheSourcesOrder) {
  ListeningRun run;
  HeldStart starting(run);
  ASSERT_TRUE(starting.held.wait_for_arrivals(2)) << "one source waited for the other";

  starting.held.let_through(AudioSource::Microphone);
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       starting.record->opened == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(2ms);
  starting.held.let_through(AudioSource::SystemAudio);

  const Result<std::vector<ListenUpdate>> answer = starting.answer();
  ASSERT_TRUE(answer) << answer.error().debug();
  const std::vector<AudioDevice> both{kSpeakers, kMicrophone};
  EXPECT_EQ(*answer, std::vector<ListenUpdate>{listen_update::Started{both}});
  EXPECT_EQ(run.devices(), both);
  run.stop();
  EXPECT_EQ(starting.record->released.load(), 2);
}

// A stop that meets the start with system audio taken and the microphone still opening: system audio's stream is
// gone before the stop returns, the start ends as cancelled, and the microphone lets go of its stream as soon as
// its open returns.
TEST(ListenerStart, AStopWhileOneSourceIsStillOpeningLetsGoOfTheOtherBeforeItReturns) {
  ListeningRun run;
  HeldStart starting(run);
  starting.held.let_through(AudioSource::SystemAudio);
  ASSERT_TRUE(devices_within(run, 1));
  ASSERT_TRUE(starting.held.wait_for_arrivals(2));

  run.stop();
  EXPECT_EQ(starting.record->released.load(), 1) << "system audio still captures after the stop";
  const Result<std::vector<ListenUpdate>> answer = starting.answer();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(starting.held.wait_until_all_gone());
  EXPECT_EQ(starting.record->opened.load(), starting.record->released.load());
}

}  // namespace
}  // namespace tavik::audio::listener
