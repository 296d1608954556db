// The order in which a listening run logs its events: sources in opening order, the run's stop before the
// stop of every capture, a stream's failure before its capture's stop, retries before the line or failure
// they lead to. The captures of a run stop together, so no order is promised between their stops. One log
// capture per process, so the runs go one after the other and a marker line parts them.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/listener.hpp"
#include "audio/signals.hpp"
#include "db/db.hpp"
#include "logging/log.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace tavik::audio::listener {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAudioBackend;
using fakes::FakeAudioRecord;
using fakes::FakeAudioScript;
using testing::spoken_buffers;

constexpr std::string_view kMarker = "test.case";

// The events with each run of consecutive capture stops sorted by source: what the run promises of those.
std::vector<std::string> in_any_capture_order(std::vector<std::string> events) {
  const auto is_capture_stop = [](const std::string& event) { return event.starts_with("audio.capture.stopped "); };
  for (auto first = events.begin(); first != events.end();) {
    first = std::find_if(first, events.end(), is_capture_stop);
    const auto last = std::find_if_not(first, events.end(), is_capture_stop);
    std::sort(first, last);
    first = last;
  }
  return events;
}

// The listening events of a log, each as its name and the fields that tell them apart, in logged order, per
// case marker; `unordered` names an event left out.
std::vector<std::string> events_of_case(const std::string& log, std::string_view name, std::string_view unordered) {
  const auto field = [](const std::string& line, std::string_view key) {
    const auto at = line.find(" " + std::string(key) + "=");
    if (at == std::string::npos) return std::string();
    const auto from = at + key.size() + 2;
    return " " + line.substr(from, line.find(' ', from) - from);
  };
  std::vector<std::string> events;
  bool inside = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kMarker) != std::string::npos) {
      inside = line.find("name=\"" + std::string(name) + "\"") != std::string::npos;
      continue;
    }
    const auto start = line.find(": audio.");
    if (!inside || start == std::string::npos) continue;
    const std::string event = line.substr(start + 2, line.find(' ', start + 2) - start - 2);
    if (event == unordered) continue;
    events.push_back(event + field(line, "source") + field(line, "attempt"));
  }
  return in_any_capture_order(events);
}

// Bounded: the update, or none when it never came.
std::optional<ListenUpdate> wait_for(UpdateReceiver& updates, const std::function<bool(const ListenUpdate&)>& wanted) {
  for (const auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    if (auto update = updates.try_receive()) {
      if (wanted(*update)) return update;
      continue;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// A start answers once every source it opened runs.
bool at_once(UpdateReceiver&, const FakeAudioRecord&) { return true; }

// Waits (bounded) for the first update of this kind.
template <typename Kind>
bool until(UpdateReceiver& updates, const FakeAudioRecord&) {
  return wait_for(updates, [](const ListenUpdate& update) { return std::holds_alternative<Kind>(update); }).has_value();
}

TEST(ListeningLog, EventsComeInTheOrderTheRunFixes) {
  fakes::LogCapture capture("warn,tavik_lib=info,tavik_lib::audio=debug,test=info");
  ASSERT_TRUE(capture.installed());
  std::string pattern = (std::filesystem::temp_directory_path() / "tavik-listen-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  auto db = db::Db::open(folder / "tavik.db");
  ASSERT_TRUE(db) << db.error().debug();

  // The speech endpoint answers each case's replies in turn, then 200 with a question.
  std::atomic<int> replies_503{0};
  tavik::testing::LoopbackServer endpoint;
  endpoint.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& response) {
    if (replies_503.fetch_sub(1) > 0) {
      response.status = 503;
      response.set_content(R"({"error":{"message":"busy"}})", "application/json");
      return;
    }
    response.set_content(R"({"text":"Can you walk me through this function?"})", "application/json");
  });
  endpoint.start();

  FakeAudioScript speaking;
  speaking.format = StreamFormat{.sample_rate = 16000, .channels = 1, .sample_type = SampleFormat::F32};
  speaking.buffers = spoken_buffers();
  FakeAudioScript no_system_audio;
  no_system_audio.system_audio.reset();
  FakeAudioScript failing;
  failing.fail_after_buffers = std::string(kDeviceGone);

  const std::vector<AudioSource> both{AudioSource::SystemAudio, AudioSource::Microphone};
  const std::vector<AudioSource> system_audio{AudioSource::SystemAudio};
  const struct {
    const char* name;
    FakeAudioScript audio;
    std::vector<AudioSource> sources;
    int replies_503;
    // What the run waits for before it is stopped.
    std::function<bool(UpdateReceiver&, const FakeAudioRecord&)> settled;
    std::vector<std::string> events;
    // An event whose place the run does not fix: a stream may fail before its starter has logged the start.
    std::string_view unordered = "";
  } cases[] = {
      {"two sources started and stopped",
       {},
       both,
       0,
       at_once,
       {"audio.capture.started SystemAudio", "audio.capture.started Microphone", "audio.listener.stopped",
        "audio.capture.stopped SystemAudio", "audio.capture.stopped Microphone"}},
      {"a missing source before the one that opens",
       no_system_audio,
       both,
       0,
       at_once,
       {"audio.source.unavailable SystemAudio", "audio.capture.started Microphone", "audio.listener.stopped",
        "audio.capture.stopped Microphone"}},
      {"a stream that fails mid-run",
       failing,
       system_audio,
       0,
       [](UpdateReceiver&, const FakeAudioRecord& record) {
         for (const auto deadline = std::chrono::steady_clock::now() + 15s;
              !record.failed && std::chrono::steady_clock::now() < deadline;)
           std::this_thread::sleep_for(2ms);
         return record.failed.load();
       },
       {"audio.stream.error SystemAudio", "audio.listener.stopped", "audio.capture.stopped SystemAudio"},
       "audio.capture.started"},
      {"a transcription heard after two retries",
       speaking,
       system_audio,
       2,
       until<listen_update::Transcript>,
       {"audio.capture.started SystemAudio", "audio.transcribe.retrying 1", "audio.transcribe.retrying 2",
        "audio.transcript.ready SystemAudio", "audio.listener.stopped", "audio.capture.stopped SystemAudio"}},
      {"a transcription that fails after its retries",
       speaking,
       system_audio,
       3,
       until<listen_update::Warning>,
       {"audio.capture.started SystemAudio", "audio.transcribe.retrying 1", "audio.transcribe.retrying 2",
        "audio.transcribe.failed SystemAudio", "audio.listener.stopped", "audio.capture.stopped SystemAudio"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::info("test", kMarker, {{"name", c.name}});
    replies_503 = c.replies_503;
    const auto record = std::make_shared<FakeAudioRecord>();
    auto [updates, receiver] = listen_update_channel();
    ListeningRun run;
    auto started = start(
        run,
        ListenerConfig{.sources = c.sources,
                       .base_url = endpoint.url("/v1"),
                       .api_key = "sk-test",
                       .model = "whisper-large-v3-turbo",
                       .uploads = UploadPolicy{.privacy = std::make_shared<privacy::PrivacyState>(),
                                               .settings = [] { return Settings{}; },
                                               .db = *db,
                                               .provider = ProviderId::OpenAiCompatible}},
        std::move(updates),
        CaptureSetup{.backend = [script = c.audio, record](
                                    std::stop_token) { return std::make_unique<FakeAudioBackend>(script, record); },
                     .device_wait = 10s});
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(c.settled(receiver, *record)) << "the run never got where the case stops it";
    run.stop();
  }
  log::info("test", kMarker, {{"name", "end"}});

  const std::string log = capture.finish();
  for (const auto& c : cases)
    EXPECT_EQ(events_of_case(log, c.name, c.unordered), in_any_capture_order(c.events)) << c.name << "\n" << log;

  endpoint.stop();
  db->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace tavik::audio::listener
