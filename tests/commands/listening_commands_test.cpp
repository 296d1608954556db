#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/signals.hpp"
#include "command_fixture.hpp"
#include "secrets/key_store.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/held_device_opens.hpp"
#include "support/loopback_server.hpp"

namespace tavik::commands::testing {
namespace {

using namespace std::chrono_literals;
using audio::testing::spoken_buffers;
using fakes::FakeAudioBackend;
using fakes::FakeAudioRecord;
using fakes::FakeAudioScript;

constexpr auto kHeard = "Can you walk me through this function?";

FakeAudioScript speaking_script() {
  FakeAudioScript script;
  script.format = audio::StreamFormat{.sample_rate = 16000, .channels = 1, .sample_type = audio::SampleFormat::F32};
  script.buffers = spoken_buffers();
  return script;
}

// A fake sound server per capture thread, as the real backend is; keeps track of the servers alive so a test
// can let a held device open and wait until every capture thread is done with its server. The factory holds
// what it makes servers from, so a capture let go of late can still make one after the test is over.
class FakeSoundServers {
 public:
  explicit FakeSoundServers(FakeAudioScript script) : script_(std::move(script)) {}

  audio::listener::BackendFactory factory() {
    return [script = std::make_shared<const FakeAudioScript>(script_), record = record,
            registry = registry_](std::stop_token) {
      auto backend = std::make_unique<Counted>(*script, record, registry);
      const std::scoped_lock lock(registry->mutex);
      registry->live.insert(&backend->inner);
      ++registry->made;
      return std::unique_ptr<audio::AudioBackend>(std::move(backend));
    };
  }

  std::size_t made() const {
    const std::scoped_lock lock(registry_->mutex);
    return registry_->made;
  }

  // Lets every held device open, then waits (bounded) until every server made is gone.
  bool release_all(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        const std::scoped_lock lock(registry_->mutex);
        if (registry_->live.empty()) return true;
        for (FakeAudioBackend* backend : registry_->live) backend->let_open();
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::shared_ptr<FakeAudioRecord> record = std::make_shared<FakeAudioRecord>();

 private:
  struct Registry {
    mutable std::mutex mutex;  // guards the fields below
    std::set<FakeAudioBackend*> live;
    std::size_t made = 0;
  };

  struct Counted final : audio::AudioBackend {
    Counted(FakeAudioScript script, std::shared_ptr<FakeAudioRecord> record, std::shared_ptr<Registry> registry)
        : inner(std::move(script), std::move(record)), registry_(std::move(registry)) {}
    ~Counted() override {
      const std::scoped_lock lock(registry_->mutex);
      registry_->live.erase(&inner);
    }
    audio::Described<std::optional<audio::CaptureDevice>> default_device(AudioSource source) override {
      return inner.default_device(source);
    }
    audio::Described<audio::StreamFormat> default_format(const audio::CaptureDevice& device) override {
      return inner.default_format(device);
    }
    audio::Described<std::unique_ptr<audio::CaptureStream>> open(const audio::CaptureDevice& device,
                                                                 const audio::StreamFormat& format,
                                                                 audio::DataCallback on_data,
                                                                 audio::ErrorCallback on_error) override {
      return inner.open(device, format, std::move(on_data), std::move(on_error));
    }
    FakeAudioBackend inner;
    std::shared_ptr<Registry> registry_;
  };

  FakeAudioScript script_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

// A speech endpoint on loopback that hears every utterance as `kHeard`, behind a local provider (so the
// cloud switch does not apply), with both sources on and a stored key.
class ListeningTest : public CommandTest {
 protected:
  ListeningTest() {
    server.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(R"({"text":")") + kHeard + R"("})", "application/json");
    });
    server.keep_forms_raw();
    server.start();
    restore();
  }

  // Both sources on, a local speech endpoint and its key; no auto-answer.
  void restore() {
    state->privacy().release_kill_switch();
    state->privacy().resume();
    credentials = std::make_shared<fakes::FakeCredentialStore>();
    secrets::set_credential_store(credentials);
    Settings settings;
    settings.providers.active = ProviderId::OpenAiCompatible;
    settings.providers.openai_compatible.base_url = server.url("/v1//");
    settings.privacy.system_audio_enabled = true;
    settings.privacy.microphone_enabled = true;
    settings.listen.auto_answer = false;
    replace_settings(settings);
    EXPECT_TRUE(secrets::set_api_key(state->secrets_service(), ProviderId::OpenAiCompatible, "test-key"));
  }

  ~ListeningTest() override {
    dispatcher.reset();
    state->stop_listening();
    if (held) held->let_all_through();
    EXPECT_TRUE(servers->release_all());
    server.stop();
  }

  void use_audio(FakeAudioScript script, std::chrono::milliseconds device_wait = 5s) {
    servers.emplace(std::move(script));
    dispatcher.emplace(state, events, overlay, shortcuts, capabilities, nullptr, nullptr,
                       audio::listener::CaptureSetup{.backend = servers->factory(), .device_wait = device_wait});
  }

  // Fake devices whose every open waits until the test lets it through.
  void use_held_audio(FakeAudioScript script = {}) {
    if (held) held->let_all_through();
    held.reset();
    servers.emplace(std::move(script));
    held.emplace(servers->factory());
    dispatcher.emplace(state, events, overlay, shortcuts, capabilities, nullptr, nullptr,
                       audio::listener::CaptureSetup{.backend = held->factory()});
  }

  // A state of its own, for a case that shuts the state down as the exit does.
  void renew_state() {
    dispatcher.reset();
    state = std::make_shared<AppState>(dir / "tavik.db", dir / "logs", database, Settings{},
                                       std::make_shared<privacy::PrivacyState>(clock.clock()));
    restore();
  }

  void change_settings(const std::function<void(Settings&)>& change) {
    Settings settings = state->settings_snapshot();
    change(settings);
    replace_settings(settings);
  }

  Answer start(std::string_view args = "{}") { return spawned_call(*dispatcher, "start_listening", args); }

  // The payloads of the "tavik:listen" events so far.
  std::vector<Json> listen_events() const {
    std::vector<Json> payloads;
    for (const auto& event : events->events())
      if (event.name == "tavik:listen") payloads.push_back(Json::parse(event.payload));
    return payloads;
  }

  // Waits (bounded) until `count` listen events of this type have been emitted.
  bool wait_for_listen(std::string_view type, std::size_t count = 1, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t seen = 0;
      for (const Json& payload : listen_events()) seen += payload["type"] == type ? 1 : 0;
      if (seen >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  tavik::testing::LoopbackServer server;
  std::optional<FakeSoundServers> servers{std::in_place, FakeAudioScript{}};
  std::optional<fakes::HeldDeviceOpens> held;
};

// Waits (bounded) until `count` has reached `value`.
bool reaches_within(const std::atomic<int>& count, int value, std::chrono::milliseconds limit = 10s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; count.load() < value;
       std::this_thread::sleep_for(2ms)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

Json device_json(std::string_view source, std::string_view name) {
  return Json{{"source", source}, {"name", name}, {"sampleRate", 16000}, {"channels", 1}};
}

TEST_F(ListeningTest, BothSourcesAreHeardTranscribedAndStopped) {
  change_settings([](Settings& s) {
    s.listen.transcription_model = " \t";
    s.listen.language = " EN ";
    s.listen.context_prompt = "  Tavik, WebKit ";
  });
  use_audio(speaking_script());
  const Answer answer = start();
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json devices =
      Json::array({device_json("systemAudio", "Fake Speakers"), device_json("microphone", "Fake Microphone")});
  EXPECT_EQ(Json::parse(answer.json), (Json{{"listening", true},
                                            {"devices", devices},
                                            {"enabledSources", {"systemAudio", "microphone"}},
                                            {"autoAnswer", false}}));
  EXPECT_EQ(std::ranges::count(event_names(), "privacy:changed"), 1);
  EXPECT_EQ(audio_thread_names(), (std::set<std::string>{"tavik-audio-Sys", "tavik-audio-Mic"}));

  ASSERT_TRUE(wait_for_listen("transcript", 2));
  const std::vector<Json> updates = listen_events();
  // Speech heard while the second source was opening may come before the start.
  EXPECT_EQ(std::ranges::count(updates, Json{{"type", "started"}, {"devices", devices}}), 1);
  std::set<std::string> speakers;
  for (const Json& update : updates) {
    if (update["type"] != "transcript") continue;
    EXPECT_EQ(update["text"], kHeard);
    EXPECT_EQ(update["isQuestion"], true);
    speakers.insert(update["speaker"].get<std::string>());
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"Them", "You"}));
  // The forwarder tells the windows of a line, then keeps it.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       state->transcript_lines().size() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(state->transcript_lines().size(), 2U);

  const std::vector<tavik::testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tavik/0.1.0");
  const auto part = [](std::string_view name, std::string_view value) {
    return fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", name, value);
  };
  EXPECT_NE(requests[0].body.find(part("model", "whisper-large-v3-turbo")), std::string::npos);
  EXPECT_NE(requests[0].body.find(part("language", "en")), std::string::npos);
  EXPECT_NE(requests[0].body.find(part("prompt", "Tavik, WebKit")), std::string::npos);

  const Json stopped = ok("stop_listening");
  EXPECT_EQ(stopped["listening"], false);
  EXPECT_EQ(stopped["devices"], Json::array());
  EXPECT_EQ(servers->record->released.load(), 2);
  EXPECT_EQ(listen_events().back(), (Json{{"type", "stopped"}, {"reason", "stopped"}}));
  EXPECT_TRUE(audio_thread_names().empty());
}

TEST_F(ListeningTest, AStartWhileRunningAnswersTheRunningStatusAndOpensNothing) {
  use_audio(FakeAudioScript{});
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_for_listen("started"));
  const auto events_before = events->events().size();
  const Answer again = start();
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(Json::parse(again.json), ok("listen_status"));
  EXPECT_EQ(Json::parse(again.json)["listening"], true);
  EXPECT_EQ(servers->record->opened.load(), 2);
  EXPECT_EQ(events->events().size(), events_before);
}

// Starts that fail: nothing is stored, nothing is emitted on "tavik:listen", and no device is left open.
TEST_F(ListeningTest, FailedStartsLeaveNothingRunning) {
  FakeAudioScript no_devices;
  no_devices.system_audio.reset();
  no_devices.microphone.reset();
  FakeAudioScript held;
  held.hold_open = true;
  FakeAudioScript unanswered;
  unanswered.unanswered = true;
  const struct {
    const char* name;
    std::function<void()> prepare;
    FakeAudioScript audio;
    std::string args;
    Json error;  // kind and message
    bool devices_touched;
    // How long each device may take to report: short only where the devices never do, so that a busy machine
    // does not make a device that answers look silent.
    std::chrono::milliseconds device_wait = 10s;
  } cases[] = {
      {"the mock provider cannot transcribe",
       [this] { change_settings([](Settings& s) { s.providers.active = ProviderId::Mock; }); },
       {},
       "{}",
       {{"kind", "provider_unconfigured"}, {"message", "Mock is not ready: this provider cannot transcribe audio"}},
       false},
      {"no key is stored",
       [this] { EXPECT_TRUE(secrets::delete_api_key(state->secrets_service(), ProviderId::OpenAiCompatible)); },
       {},
       "{}",
       {{"kind", "provider_unconfigured"}, {"message", "Transcription is not ready: no API key has been set"}},
       false},
      {"the key is in a locked keyring",
       [this] { credentials->lock(fakes::FakeCredentialStore::Dialog::Dismissed); },
       {},
       "{}",
       {{"kind", "provider_unconfigured"},
        {"message",
         "OpenAI-compatible is not ready: its API key is in a locked keyring. Unlock the keyring in "
         "Settings → AI Models and try again."}},
       false},
      {"no source is enabled",
       [this] {
         change_settings([](Settings& s) { s.privacy.system_audio_enabled = s.privacy.microphone_enabled = false; });
       },
       {},
       "{}",
       {{"kind", "privacy_blocked"},
        {"message", "No audio source is enabled. Turn on system audio or the microphone in Settings, Privacy."}},
       false},
      {"the kill switch is on",
       [this] { state->privacy().engage_kill_switch(); },
       {},
       "{}",
       {{"kind", "privacy_blocked"}, {"message", "Kill switch is on. AI requests and capture are stopped."}},
       false},
      {"a pause is in force",
       [this] { state->privacy().pause_for(60); },
       {},
       "{}",
       {{"kind", "privacy_blocked"}, {"message", "Tavik is paused. Resume to ask again."}},
       false},
      {"cloud AI is off and the speech endpoint is a cloud one",
       [this] {
         change_settings([](Settings& s) {
           s.privacy.cloud_ai_enabled = false;
           s.providers.active = ProviderId::Groq;
         });
       },
       {},
       "{}",
       {{"kind", "privacy_blocked"},
        {"message", "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider."}},
       false},
      {"the session named does not exist",
       [] {},
       {},
       R"({"sessionId":"no-such-session"})",
       {{"kind", "not_found"}, {"message", "Not found: session no-such-session"}},
       false},
      {"ten megabytes name no session, and are quoted short",
       [] {},
       {},
       Json{{"sessionId", std::string(std::size_t{10} << 20, 's')}}.dump(),
       {{"kind", "not_found"}, {"message", "Not found: session " + std::string(40, 's') + "\u2026"}},
       false},
      {"neither source has a device",
       [] {},
       no_devices,
       "{}",
       {{"kind", "platform"},
        {"message",
         "Desktop integration failed: No audio source could be opened. System audio: no audio output device was found "
         "to capture from; Microphone: no microphone was found"}},
       true},
      {"the sound server does not answer",
       [] {},
       unanswered,
       "{}",
       {{"kind", "platform"},
        {"message",
         "Desktop integration failed: No audio source could be opened. System audio: the sound server did not answer "
         "in time; Microphone: the sound server did not answer in time"}},
       true},
      {"both devices stay silent",
       [] {},
       held,
       "{}",
       {{"kind", "platform"},
        {"message",
         "Desktop integration failed: No audio source could be opened. System audio: the audio device did not respond "
         "in time; Microphone: the audio device did not respond in time"}},
       true,
       200ms},
      {"the session cannot be settled",
       [this] { raw().exec("DROP TABLE messages; DROP TABLE usage; DROP TABLE sessions"); },
       {},
       "{}",
       {{"kind", "database"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_audio(c.audio, c.device_wait);
    c.prepare();
    const auto events_before = events->events().size();

    const Answer answer = start(c.args);
    ASSERT_FALSE(answer.ok) << answer.json;
    const Json error = Json::parse(answer.json);
    for (const auto& [key, value] : c.error.items()) EXPECT_EQ(error[key], value) << key;
    EXPECT_EQ(error["retryable"], false);

    EXPECT_FALSE(state->is_listening());
    EXPECT_EQ(events->events().size(), events_before);
    EXPECT_EQ(servers->made() > 0, c.devices_touched);
    EXPECT_TRUE(servers->release_all());
    EXPECT_EQ(servers->record->released.load(), servers->record->opened.load());
    restore();
  }
}

TEST_F(ListeningTest, OneSourceFailingIsAWarningBeforeTheStart) {
  FakeAudioScript script;
  script.system_audio.reset();
  script.format = audio::StreamFormat{.sample_rate = 16000, .channels = 1, .sample_type = audio::SampleFormat::F32};
  use_audio(script);
  const Answer answer = start();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(Json::parse(answer.json)["devices"], Json::array({device_json("microphone", "Fake Microphone")}));
  ASSERT_TRUE(wait_for_listen("started"));
  const std::vector<Json> updates = listen_events();
  ASSERT_EQ(updates.size(), 2U);
  EXPECT_EQ(updates[0], (Json{{"type", "warning"},
                              {"message",
                               "System audio: Desktop integration failed: no audio output device was found to "
                               "capture from"}}));
  EXPECT_EQ(updates[1]["type"], "started");
}

// Whatever ends a run (the kill switch, a pause, a source switched off) ends it at once: the "stopped"
// update goes out, the devices are let go and nothing more is sent for transcription.
TEST_F(ListeningTest, WhatForbidsListeningStopsARunningRunAtOnce) {
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"the kill switch", [this] { ok("engage_kill_switch"); }},
      {"a pause", [this] { ok("pause_tavik", R"({"minutes":5})"); }},
      {"the system audio switch",
       [this] {
         Settings settings = state->settings_snapshot();
         settings.privacy.system_audio_enabled = false;
         ok("update_settings", Json{{"settings", Json::parse(settings_to_json(settings))}}.dump());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_audio(FakeAudioScript{});
    ASSERT_TRUE(start().ok);
    ASSERT_TRUE(wait_for_listen("started"));

    c.act();
    EXPECT_FALSE(state->is_listening());
    EXPECT_EQ(servers->record->released.load(), 2);
    EXPECT_EQ(listen_events().back(), (Json{{"type", "stopped"}, {"reason", "stopped"}}));

    EXPECT_TRUE(servers->release_all());
    restore();
  }
}

// The program's exit stops the tasks it runs and waits for them: a start waiting for devices that never answer
// gives up at once instead of holding the exit for the device wait.
TEST_F(ListeningTest, AnExitDuringTheDeviceWaitEndsTheStartAtOnce) {
  FakeAudioScript silent;
  silent.hold_open = true;
  use_audio(silent, 10min);
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Answer> answer;
  ASSERT_TRUE(dispatcher->invoke("start_listening", "{}", [&](Answer given) {
    const std::scoped_lock lock(mutex);
    answer = std::move(given);
    answered.notify_all();
  }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (servers->made() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(servers->made(), 2U) << "the devices were not asked for";

  std::jthread exiting([this] { state->tasks().abort_and_join_all(); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(answered.wait_for(lock, 10s, [&] { return answer.has_value(); })) << "the start held the exit";
  }
  // Lets a start that did not give up go on, so that the exit can end either way.
  EXPECT_TRUE(servers->release_all());
  exiting.join();

  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(Json::parse(answer->json)["kind"], "cancelled") << answer->json;
  EXPECT_FALSE(state->is_listening());
  EXPECT_TRUE(listen_events().empty());
  EXPECT_EQ(servers->made(), 2U) << "a device was asked for again after the exit began";
}

// The Listen button pressed twice in a row: every stop comes after its start was made, so the stop wins
// each time, whatever moment of the start it meets. Nothing listens or captures afterwards, and the windows are
// told "stopped" last. Only a start that stored its run before the stop was delivered (the devices open at once
// here) answers listening and tells "started"; the stop then ends that run before anything else is told.
TEST_F(ListeningTest, AStopRightAfterAStartAlwaysWins) {
  use_audio(FakeAudioScript{});
  const Json stopped{{"type", "stopped"}, {"reason", "stopped"}};
  const auto told_started = [this] {
    return std::ranges::count_if(listen_events(), [](const Json& update) { return update["type"] == "started"; });
  };
  for (int click = 0; click < 200; ++click) {
    SCOPED_TRACE(click);
    const auto started_before = told_started();
    const PendingCall start(*dispatcher, "start_listening");
    EXPECT_EQ(ok("stop_listening")["listening"], false);
    const std::optional<Answer> answer = start.wait();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->json;
    if (Json::parse(answer->json)["listening"] == true) {
      EXPECT_EQ(told_started(), started_before + 1);
    }
    ASSERT_FALSE(state->is_listening());
  }
  EXPECT_TRUE(servers->release_all());
  EXPECT_EQ(servers->record->released.load(), servers->record->opened.load());
  // A capture the start let go of ends on its own, a moment after its server has gone.
  EXPECT_TRUE(audio_threads_end_within());
  const std::vector<Json> updates = listen_events();
  ASSERT_FALSE(updates.empty());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (updates[i]["type"] == "started" && i + 1 < updates.size()) {
      EXPECT_EQ(updates[i + 1], stopped) << "after a \"started\" at " << i;
      continue;
    }
    EXPECT_EQ(updates[i], stopped) << i;
  }
}

// Whatever comes while a start has one device open and waits for the other: the stop command, the kill
// switch, a pause, a source or cloud AI switched off, the exit. It wins: what the start had opened is let go
// at once, the held device lets go of its stream as soon as it opens, the run is never stored and the windows
// never hear "started". A second start instead waits for the first and opens nothing.
// A source switched off while the start still reads its key, before it has registered, wins too: the start
// is refused and opens no device.
TEST_F(ListeningTest, WhatStopsListeningDuringAStartWinsOverIt) {
  const auto save = [this](const std::function<void(Settings&)>& change) {
    Settings settings = state->settings_snapshot();
    change(settings);
    ok("update_settings", Json{{"settings", Json::parse(settings_to_json(settings))}}.dump());
  };
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> act;
    bool stops;                // false: a second start, which listens with the first
    bool told;                 // the windows hear "stopped"; not at the exit, when they are going away
    bool reading_key = false;  // the act comes while the start reads its key, before it opens anything
  } cases[] = {
      {"the stop command", [] {}, [this] { ok("stop_listening"); }, true, true},
      {"the kill switch", [] {}, [this] { ok("engage_kill_switch"); }, true, true},
      {"a pause", [] {}, [this] { ok("pause_tavik", R"({"minutes":5})"); }, true, true},
      {"the microphone switched off", [] {}, [&] { save([](Settings& s) { s.privacy.microphone_enabled = false; }); },
       true, true},
      {"cloud AI switched off under a cloud speech endpoint",
       [this] {
         change_settings([](Settings& s) { s.providers.openai_compatible.base_url = "https://speech.invalid/v1"; });
       },
       [&] { save([](Settings& s) { s.privacy.cloud_ai_enabled = false; }); }, true, true},
      {"the exit", [] {}, [this] { state->shut_down(); }, true, false},
      {"a second start", [] {}, [] {}, false, false},
      {"the microphone switched off while the key is read", [this] { credentials->hold_reads(); },
       [&] { save([](Settings& s) { s.privacy.microphone_enabled = false; }); }, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew_state();
    c.prepare();
    use_held_audio();
    const std::size_t events_before = events->events().size();

    const PendingCall start(*dispatcher, "start_listening");
    std::optional<PendingCall> second;
    if (c.reading_key) {
      ASSERT_TRUE(credentials->wait_for_held_read(10s));
      c.act();
      held->let_all_through();
      credentials->let_reads_through();
    } else {
      // System audio opens; the microphone's open is held.
      held->let_through(AudioSource::SystemAudio);
      ASSERT_TRUE(held->wait_for_arrivals(2));
      ASSERT_TRUE(reaches_within(servers->record->opened, 1));

      if (c.stops) {
        c.act();
        // Gone before the act returns when its capture had reported it, else as soon as the capture sees the stop.
        EXPECT_TRUE(reaches_within(servers->record->released, 1)) << "what the start had opened still captures";
      } else {
        second.emplace(*dispatcher, "start_listening");
      }
      held->let_all_through();
    }
    const std::optional<Answer> answer = start.wait();
    ASSERT_TRUE(answer) << "the start never answered";

    std::vector<Json> updates;
    for (std::size_t i = events_before; i < events->events().size(); ++i)
      if (events->events()[i].name == "tavik:listen") updates.push_back(Json::parse(events->events()[i].payload));
    if (!c.stops) {
      const std::optional<Answer> again = second->wait();
      ASSERT_TRUE(again && again->ok);
      EXPECT_EQ(Json::parse(again->json)["listening"], true);
      ASSERT_TRUE(answer->ok) << answer->json;
      EXPECT_EQ(Json::parse(answer->json)["listening"], true);
      EXPECT_EQ(servers->record->opened.load(), 2) << "a device was opened twice";
      EXPECT_EQ(
          updates,
          (std::vector<Json>{
              {{"type", "started"},
               {"devices",
                Json::array(
                    {{{"source", "systemAudio"}, {"name", "Fake Speakers"}, {"sampleRate", 48000}, {"channels", 2}},
                     {{"source", "microphone"},
                      {"name", "Fake Microphone"},
                      {"sampleRate", 48000},
                      {"channels", 2}}})}}}));
      ok("stop_listening");
    } else {
      if (c.reading_key) {
        // Refused as the last look refuses a source switched off while the devices open.
        ASSERT_FALSE(answer->ok) << answer->json;
        EXPECT_EQ(Json::parse(answer->json)["kind"], "privacy_blocked");
        EXPECT_EQ(servers->record->opened.load(), 0) << "a device opened after its source was switched off";
      } else if (answer->ok) {
        // At the exit the start may answer as cancelled; the windows are going away.
        EXPECT_EQ(Json::parse(answer->json)["listening"], false);
      }
      EXPECT_FALSE(state->is_listening());
      const std::vector<Json> stopped{{{"type", "stopped"}, {"reason", "stopped"}}};
      EXPECT_EQ(updates, c.told ? stopped : std::vector<Json>{});
    }
    EXPECT_TRUE(held->wait_until_all_gone());
    EXPECT_EQ(servers->record->released.load(), servers->record->opened.load());
    EXPECT_TRUE(audio_threads_end_within());
  }
}

// A sound server that did not answer is no answer about the devices: the listing fails and says so.
TEST_F(ListeningTest, AudioDevicesListsWhatACaptureWouldOpen) {
  const audio::Described<audio::StreamFormat> unreadable = std::unexpected(std::string(audio::kDeviceGone));
  FakeAudioScript unnamed;
  unnamed.system_audio = audio::CaptureDevice{.id = "speakers"};
  unnamed.microphone = audio::CaptureDevice{.id = "mic"};
  FakeAudioScript no_microphone;
  no_microphone.microphone.reset();
  FakeAudioScript nothing;
  nothing.system_audio.reset();
  nothing.microphone.reset();
  FakeAudioScript no_format;
  no_format.format = unreadable;
  FakeAudioScript unanswered;
  unanswered.unanswered = true;
  const Json speakers{{"source", "systemAudio"}, {"name", "Fake Speakers"}, {"sampleRate", 48000}, {"channels", 2}};
  const struct {
    const char* name;
    FakeAudioScript audio;
    bool ok;
    Json answer;
  } cases[] = {
      {"both",
       {},
       true,
       Json::array({speakers,
                    {{"source", "microphone"}, {"name", "Fake Microphone"}, {"sampleRate", 48000}, {"channels", 2}}})},
      {"no microphone", no_microphone, true, Json::array({speakers})},
      {"no device", nothing, true, Json::array()},
      {"unreadable formats", no_format, true, Json::array()},
      {"unreadable names", unnamed, true,
       Json::array({{{"source", "systemAudio"}, {"name", "default output"}, {"sampleRate", 48000}, {"channels", 2}},
                    {{"source", "microphone"}, {"name", "default input"}, {"sampleRate", 48000}, {"channels", 2}}})},
      {"a server that did not answer", unanswered, false,
       Json{{"kind", "platform"},
            {"message",
             "Desktop integration failed: the sound server did not answer in time, so the audio devices could not be "
             "listed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_audio(c.audio);
    const Answer answer = call("audio_devices");
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    Json answered = Json::parse(answer.json);
    if (!c.ok) answered = Json{{"kind", answered["kind"]}, {"message", answered["message"]}};
    EXPECT_EQ(answered, c.answer);
    EXPECT_EQ(servers->record->opened.load(), 0);
  }
}

// The samples of the WAV file in a transcription form, as signed 16-bit values.
std::vector<std::int16_t> uploaded_samples(const std::string& form) {
  const auto riff = form.find("RIFF");
  if (riff == std::string::npos || form.size() < riff + 44) return {};
  std::uint32_t bytes = 0;
  for (std::size_t i = 0; i < 4; ++i)
    bytes |= std::uint32_t{static_cast<unsigned char>(form[riff + 40 + i])} << (8 * i);
  std::vector<std::int16_t> samples;
  for (std::size_t at = riff + 44; at + 1 < form.size() && at < riff + 44 + bytes; at += 2) {
    const auto low = static_cast<unsigned char>(form[at]);
    const auto high = static_cast<unsigned char>(form[at + 1]);
    samples.push_back(static_cast<std::int16_t>(low | (high << 8)));
  }
  return samples;
}

TEST_F(ListeningTest, CleanUpAudioOffSendsEachUtteranceAsCaptured) {
  // The captured speech is a square wave at 0.1 with quiet at 0.001 around it (16 kHz mono, which the
  // capture passes through): as captured, every sample is one of those levels, written as 3276 or 32.
  const struct {
    bool clean_up;
    bool as_captured;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& [clean_up, as_captured] : cases) {
    SCOPED_TRACE(clean_up ? "clean up on" : "clean up off");
    change_settings([clean_up](Settings& s) {
      s.privacy.system_audio_enabled = false;
      s.listen.noise_reduction = clean_up;
    });
    const std::size_t before = server.requests().size();
    use_audio(speaking_script());
    ASSERT_TRUE(start().ok);
    ASSERT_TRUE(wait_for_listen("transcript", 1 + before));
    ok("stop_listening");

    const std::vector<tavik::testing::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::vector<std::int16_t> samples = uploaded_samples(requests.back().body);
    ASSERT_GT(samples.size(), 5120U);
    const bool captured_levels = std::ranges::all_of(samples, [](std::int16_t sample) {
      return sample == 3276 || sample == -3276 || sample == 32 || sample == -32;
    });
    EXPECT_EQ(captured_levels, as_captured);
  }
}

}  // namespace
}  // namespace tavik::commands::testing
