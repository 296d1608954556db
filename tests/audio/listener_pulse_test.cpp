/*
 * Speech synthesised by flite is played into a PulseAudio daemon started for the test, captured by
 * a listening run through pulse_backend, and posted to a loopback HTTP endpoint whose text comes
 * back on the update channel. One test scripts the endpoint's reply and checks the line's fields;
 * the other puts a recogniser behind it and compares words. The daemon must be ready before the
 * run starts, and the run must have started before anything is played. Each wait for updates is
 * bounded by a timer thread that requests a stop on the token the receiver waits with.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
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
#include "audio/pulse_backend.hpp"
#include "db/db.hpp"
#include "logging/test_env.hpp"
#include "support/loopback_server.hpp"
#include "runtime/timer.hpp"
#include "support/pulse_daemon.hpp"
#include "support/speech_endpoint.hpp"
#include "support/x11_session.hpp"

namespace tavik::audio::listener {
namespace {

using namespace std::chrono_literals;

// A sentence spoken by flite, with quiet around it so that the segmenter closes the utterance.
bool speak(const std::filesystem::path& folder, const std::filesystem::path& out) {
  const std::string spoken = folder / "spoken.wav";
  const auto flite =
      test::run_program({"flite", "-voice", "slt", "-t", "Can you explain this function?", "-o", spoken}, 20s);
  // No result and a non-zero exit both count as failure, so sox never reads a file flite did not
  // finish.
  if (!flite || flite->exit_status != 0) return false;
  // The pad adds 0.5 s of silence in front and 1.5 s behind: a 2 s sentence becomes a 4 s file.
  const auto sox = test::run_program({"sox", spoken, out.string(), "pad", "0.5", "1.5"}, 20s);
  return sox && sox->exit_status == 0;
}

// A run of `sources` through the real sound server, sending its utterances to `url`'s speech endpoint.
ListenerConfig config_for(std::vector<AudioSource> sources, std::string url, std::shared_ptr<db::Db> db) {
  // The callback below holds its own copy of these settings, since the run calls it after this
  // function has returned. The active provider must match the policy's provider field.
  Settings settings;
  settings.providers.active = ProviderId::OpenAiCompatible;
  return ListenerConfig{.sources = std::move(sources),
                        .base_url = std::move(url),
                        .api_key = "sk-test",
                        .model = "whisper-large-v3-turbo",
                        .uploads = UploadPolicy{.privacy = std::make_shared<privacy::PrivacyState>(),
                                                .settings = [settings] { return settings; },
                                                .db = std::move(db),
                                                .provider = ProviderId::OpenAiCompatible}};
}

// What the computer plays reaches a speech endpoint through the real sound server, and the endpoint's text
// comes back as a transcript line of the other side.
TEST(ListeningThroughPulseAudio, PlayedSpeechBecomesATranscriptLine) {
  // mkdtemp replaces the X's in place, so it needs a writable string, and the folder's path is
  // taken only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavik-listen-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path sentence = folder / "sentence.wav";
  ASSERT_TRUE(speak(folder, sentence)) << "flite and sox must be installed (scripts/setup)";

  tavik::testing::LoopbackServer endpoint;
  // The last check searches the request body for the uploaded audio, so the form has to stay there
  // unparsed.
  endpoint.keep_forms_raw();
  endpoint.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"text":"Scripted words from the endpoint?"})", "application/json");
  });
  endpoint.start();

  auto db = db::Db::open(folder / "tavik.db");
  ASSERT_TRUE(db) << db.error().debug();
  // A null sink needs no sound hardware, and what is played into it can be recorded from its
  // monitor.
  test::PulseDaemon server({"load-module module-null-sink sink_name=speakers", "set-default-sink speakers"});
  ASSERT_TRUE(server.ready());
  auto [updates, receiver] = listen_update_channel();
  ListeningRun run;
  auto started = start(run, config_for({AudioSource::SystemAudio}, endpoint.url("/v1"), *db), std::move(updates),
                       CaptureSetup{.backend = pulse_backend});
  ASSERT_TRUE(started) << started.error().debug();
  ASSERT_EQ(run.devices().size(), 1U);

  // Played only once the start has answered: a monitor carries what plays while it is being
  // recorded, so earlier sound would be lost.
  EXPECT_TRUE(server.play(sentence));
  std::optional<TranscriptLine> heard;
  std::stop_source timeout;
  // If the full 15 s pass, the timer stops the token that receive waits on. A stop of the timer's
  // own thread ends the sleep early instead, and then the timeout is not requested.
  std::jthread timer([&](std::stop_token cancelled) {
    if (runtime::sleep_for(15s, cancelled)) timeout.request_stop();
  });
  // Updates of other kinds are skipped. An empty one means that no more will come in time, and
  // leaves the line unset for the assertion below.
  while (!heard) {
    std::optional<ListenUpdate> update = receiver.receive(timeout.get_token());
    if (!update) break;
    if (auto* transcript = std::get_if<listen_update::Transcript>(&*update)) heard = transcript->line;
  }
  timer.request_stop();

  ASSERT_TRUE(heard) << "no transcript within 15 s";
  // The scripted text differs from the spoken sentence, so a match shows that the words came from
  // the endpoint.
  EXPECT_EQ(heard->text, "Scripted words from the endpoint?");
  EXPECT_EQ(heard->speaker, "Them");
  EXPECT_EQ(heard->source, AudioSource::SystemAudio);
  EXPECT_TRUE(heard->is_question);
  EXPECT_GT(heard->duration_ms, 1000U);
  // This must be an assertion that ends the test, because the next line indexes the first request.
  // RIFF is the tag that opens a WAV file.
  ASSERT_GE(endpoint.requests().size(), 1U);
  EXPECT_NE(endpoint.requests()[0].body.find("RIFF"), std::string::npos);

  // The run ends while its sound server and endpoint are still up, and the test gives up its hold
  // on the database before deleting the folder that contains it.
  run.stop();
  server.stop();
  endpoint.stop();
  db->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// `sentence` in a flite voice, with quiet around it so that the segmenter closes the utterance.
bool speak_with(const std::filesystem::path& folder, const std::string& voice, const std::string& sentence,
                const std::filesystem::path& out) {
  // The voice is part of the name, so two voices in one folder do not overwrite each other's
  // recording.
  const std::string spoken = folder / ("spoken-" + voice + ".wav");
  const auto flite = test::run_program({"flite", "-voice", voice, "-t", sentence, "-o", spoken}, 20s);
  if (!flite || flite->exit_status != 0) return false;
  const auto sox = test::run_program({"sox", spoken, out.string(), "pad", "0.5", "1.5"}, 20s);
  return sox && sox->exit_status == 0;
}

// Whether every word of `expected` appears in `heard`, in order (a recogniser may add a word).
bool words_in_order(const std::string& heard, const std::string& expected) {
  // Both streams only move forward, so each heard word is used at most once. Expecting "what is
  // france" in "what is the capital of france" skips "the capital of" and succeeds; expecting "is
  // what" runs out of words and fails. Words must match exactly, including case and punctuation,
  // and an empty expectation holds.
  std::istringstream want(expected);
  std::istringstream got(heard);
  std::string word;
  std::string seen;
  while (want >> word) {
    do {
      if (!(got >> seen)) return false;
    } while (seen != word);
  }
  return true;
}

// Devices whose own samples are 24-bit or 8-bit (a USB headset, a studio interface, an old card) are captured
// like any other: the speech played into them comes back as the words that were said.
TEST(ListeningThroughPulseAudio, SpeechThroughDevicesOf24BitAnd8BitSamplesIsRecognised) {
  if (!test::recogniser_installed()) GTEST_SKIP() << "pocketsphinx is not installed (scripts/setup installs it)";
  tavik::testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  // The two sides say different sentences, so a line credited to the wrong source fails the word
  // check.
  const std::filesystem::path other_side = folder.path() / "other-side.wav";
  const std::filesystem::path user = folder.path() / "user.wav";
  ASSERT_TRUE(speak_with(folder.path(), "slt", "What time works for everyone tomorrow?", other_side))
      << "flite and sox must be installed (scripts/setup)";
  ASSERT_TRUE(speak_with(folder.path(), "rms", "What is the capital of France?", user));

  tavik::testing::LoopbackServer endpoint;
  endpoint.routes().Post("/v1/audio/transcriptions", test::recognise_uploads(folder.path()));
  endpoint.start();
  auto db = db::Db::open(folder.path() / "tavik.db");
  ASSERT_TRUE(db) << db.error().debug();

  struct Case {
    std::string speakers;    // the null sink's format: system audio is its monitor
    std::string microphone;  // the remapped source's format
    AudioDevice system_audio;
    AudioDevice microphone_device;
  };
  // The second case swaps the sample widths between speakers and microphone. The rate and channels
  // in each format string must be repeated in its AudioDevice, as in rate=22050 channels=1 and
  // 22050, 1.
  const Case cases[] = {
      {"format=s24le rate=44100 channels=2", "format=u8 rate=32000 channels=2",
       AudioDevice{AudioSource::SystemAudio, "Speakers", 44100, 2},
       AudioDevice{AudioSource::Microphone, "Headset", 32000, 2}},
      {"format=u8 rate=22050 channels=1", "format=s24le rate=48000 channels=2",
       AudioDevice{AudioSource::SystemAudio, "Speakers", 22050, 1},
       AudioDevice{AudioSource::Microphone, "Headset", 48000, 2}},
  };
  // The case is taken by reference because its address, less the start of the array, numbers the
  // recorded property: heard_1, then heard_2.
  for (const Case& c : cases) {
    SCOPED_TRACE("speakers " + c.speakers + ", microphone " + c.microphone);
    // Sound played into mic_feed reaches the headset source through mic_feed's monitor, converted
    // to the case's format. The order matters: mic_feed must exist before the remap names it, and
    // the defaults come after the devices they refer to. The descriptions supply the device names
    // compared below.
    test::PulseDaemon server({"load-module module-null-sink sink_name=speakers " + c.speakers +
                                  " sink_properties=device.description=Speakers",
                              "load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2",
                              "load-module module-remap-source source_name=headset master=mic_feed.monitor " +
                                  c.microphone + " source_properties=device.description=Headset",
                              "set-default-sink speakers", "set-default-source headset"});
    ASSERT_TRUE(server.ready());

    auto [updates, receiver] = listen_update_channel();
    ListeningRun run;
    auto started = start(run, config_for({AudioSource::SystemAudio, AudioSource::Microphone}, endpoint.url("/v1"), *db),
                         std::move(updates), CaptureSetup{.backend = pulse_backend});
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(run.devices(), (std::vector<AudioDevice>{c.system_audio, c.microphone_device}));

    EXPECT_TRUE(server.play(other_side));
    EXPECT_TRUE(server.play(user, "mic_feed"));
    std::optional<std::string> them;
    std::optional<std::string> you;
    std::vector<std::string> warnings;
    std::stop_source timeout;
    std::jthread timer([&](std::stop_token cancelled) {
      if (runtime::sleep_for(90s, cancelled)) timeout.request_stop();
    });
    // The sides may answer in either order. Until both have, a further line from one source
    // replaces its earlier text, so a sentence split in two would fail the word check.
    while (!them || !you) {
      std::optional<ListenUpdate> update = receiver.receive(timeout.get_token());
      if (!update) break;
      // Warnings do not end the wait; their number goes into the failure message.
      if (auto* warning = std::get_if<listen_update::Warning>(&*update)) warnings.push_back(warning->message);
      auto* transcript = std::get_if<listen_update::Transcript>(&*update);
      if (transcript == nullptr) continue;
      (transcript->line.source == AudioSource::SystemAudio ? them : you) = transcript->line.text;
    }
    timer.request_stop();
    run.stop();
    server.stop();

    // Run and server are already stopped here, since this assertion may leave the test. The
    // message names the missing side, or system audio when both are missing.
    ASSERT_TRUE(them && you) << "no line from " << (them ? "the microphone" : "system audio") << " within 90 s; "
                             << warnings.size() << " warnings";
    ::testing::Test::RecordProperty("heard_" + std::to_string(&c - cases + 1), *them + " / " + *you);
    // The expected words are lower case and without the question mark, because the comparison is
    // exact.
    EXPECT_TRUE(words_in_order(*them, "what time works for everyone tomorrow")) << *them;
    EXPECT_TRUE(words_in_order(*you, "what is the capital of france")) << *you;
  }
  endpoint.stop();
}

}  // namespace
}  // namespace tavik::audio::listener
