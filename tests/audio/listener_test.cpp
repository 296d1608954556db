#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/listener.hpp"
#include "audio/signals.hpp"
#include "db/db.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/held_device_opens.hpp"
#include "support/loopback_server.hpp"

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

ListenerConfig both_sources() {
  return ListenerConfig{
      .sources = {AudioSource::SystemAudio, AudioSource::Microphone}, .base_url = "https://a.test", .api_key = "key"};
}

// A start over fake sound servers whose device opens wait for the test, on a thread of its own so that the test
// can act while it waits; going away lets every open through and waits for the start's answer.
class HeldStart {
 public:
  explicit HeldStart(ListeningRun& run, ListenerConfig config = both_sources(), fakes::FakeAudioScript script = {})
      : held([record = record, script = std::move(script)](std::stop_token) -> std::unique_ptr<AudioBackend> {
          return std::make_unique<fakes::FakeAudioBackend>(script, record);
        }) {
    auto [sender, receiver] = listen_update_channel();
    updates = std::move(receiver);
    thread_ = std::jthread([this, &run, config = std::move(config), sender = std::move(sender)]() mutable {
      answer_ = start(run, std::move(config), std::move(sender),
                      CaptureSetup{.backend = held.factory(), .device_wait = 10min});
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
  fakes::HeldDeviceOpens held;
  UpdateReceiver updates;  // what the run's stages tell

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

// Every update until the channel closes, or until a minute has passed.
std::vector<ListenUpdate> updates_until_closed(UpdateReceiver& updates) {
  std::stop_source give_up;
  const std::jthread timer([&give_up](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    (void)never.wait_for(lock, done, 1min, [] { return false; });
    if (!done.stop_requested()) give_up.request_stop();
  });
  std::vector<ListenUpdate> received;
  while (std::optional<ListenUpdate> update = updates.receive(give_up.get_token())) received.push_back(*update);
  EXPECT_FALSE(give_up.stop_requested()) << "the run's stages never ended";
  return received;
}

// The microphone's device answers while the start still waits for system audio's: it listens from then on, so
// what it hears meanwhile is segmented as it comes rather than left to fill its channel (a real server delivers
// in real time, and a channel left unread drops what does not fit, which would then run into what comes after).
TEST(ListenerStart, ASourceListensFromTheMomentItsDeviceAnswersEvenWhileAnEarlierSourceIsAwaited) {
  std::string folder = (std::filesystem::temp_directory_path() / "tavik-listener-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  auto db = db::Db::open(std::filesystem::path(folder) / "tavik.db");
  ASSERT_TRUE(db) << db.error().debug();
  tavik::testing::LoopbackServer endpoint;
  endpoint.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"text":"Where does the meeting start?"})", "application/json");
  });
  endpoint.start();

  using testing::as_buffers;
  using testing::operator+;
  using testing::quiet;
  using testing::speech;
  fakes::FakeAudioScript script;
  script.format = StreamFormat{.sample_rate = 16000, .channels = 1, .sample_type = SampleFormat::F32};
  script.only_device = "mic";
  script.buffers = as_buffers(quiet(20) + speech(10));  // a sentence begins
  script.later_buffers = as_buffers(speech(30) + quiet(40));
  script.fail_after_buffers = std::string(kDeviceGone);  // which ends the stages of each source once all is heard
  ListenerConfig config = both_sources();
  config.base_url = endpoint.url("/v1");
  config.uploads = UploadPolicy{.privacy = std::make_shared<privacy::PrivacyState>(),
                                .settings = [] { return Settings{}; },
                                .db = *db,
                                .provider = ProviderId::OpenAiCompatible};

  ListeningRun run;
  {
    HeldStart starting(run, config, script);
    ASSERT_TRUE(starting.held.wait_for_arrivals(2));
    starting.held.let_through(AudioSource::Microphone);
    std::optional<ListenUpdate> first;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !first && std::chrono::steady_clock::now() < deadline;)
      if (!(first = starting.updates.try_receive())) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(first) << "the microphone heard nothing while system audio's device was awaited";
    EXPECT_EQ(*first, ListenUpdate(listen_update::SpeechStarted{AudioSource::Microphone}));

    starting.record->let_later();
    starting.held.let_through(AudioSource::SystemAudio);
    const Result<std::vector<ListenUpdate>> answer = starting.answer();
    ASSERT_TRUE(answer) << answer.error().debug();
    const std::vector<AudioDevice> in_order{{AudioSource::SystemAudio, "Fake Speakers", 16000, 1},
                                            {AudioSource::Microphone, "Fake Microphone", 16000, 1}};
    EXPECT_EQ(*answer, std::vector<ListenUpdate>{listen_update::Started{in_order}});

    // Both streams fail once they have delivered all, which ends every stage of the run and so its updates.
    int speech_starts = 0;
    int lines = 0;
    for (const ListenUpdate& update : updates_until_closed(starting.updates)) {
      if (std::holds_alternative<listen_update::SpeechStarted>(update)) ++speech_starts;
      if (std::holds_alternative<listen_update::Transcript>(update)) ++lines;
    }
    EXPECT_EQ(speech_starts, 0) << "the sentence was taken for two";
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(endpoint.requests().size(), 1U);
    run.stop();
  }
  endpoint.stop();
  db->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace tavik::audio::listener
