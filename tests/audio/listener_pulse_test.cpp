#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/listener.hpp"
#include "audio/pulse_backend.hpp"
#include "db/db.hpp"
#include "support/loopback_server.hpp"
#include "support/pulse_daemon.hpp"
#include "runtime/timer.hpp"
#include "support/x11_session.hpp"

namespace tavik::audio::listener {
namespace {

using namespace std::chrono_literals;

// A sentence spoken by flite, with quiet around it so that the segmenter closes the utterance.
bool speak(const std::filesystem::path& folder, const std::filesystem::path& out) {
  const std::string spoken = folder / "spoken.wav";
  const auto flite =
      test::run_program({"flite", "-voice", "slt", "-t", "Can you explain this function?", "-o", spoken}, 20s);
  if (!flite || flite->exit_status != 0) return false;
  const auto sox = test::run_program({"sox", spoken, out.string(), "pad", "0.5", "1.5"}, 20s);
  return sox && sox->exit_status == 0;
}

// What the computer plays reaches a speech endpoint through the real sound server, and the endpoint's text
// comes back as a transcript line of the other side.
TEST(ListeningThroughPulseAudio, PlayedSpeechBecomesATranscriptLine) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavik-listen-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path sentence = folder / "sentence.wav";
  ASSERT_TRUE(speak(folder, sentence)) << "flite and sox must be installed (scripts/setup)";

  tavik::testing::LoopbackServer endpoint;
  endpoint.keep_forms_raw();
  endpoint.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"text":"Scripted words from the endpoint?"})", "application/json");
  });
  endpoint.start();

  auto db = db::Db::open(folder / "tavik.db");
  ASSERT_TRUE(db) << db.error().debug();
  Settings settings;
  settings.providers.active = ProviderId::OpenAiCompatible;

  test::PulseDaemon server({"load-module module-null-sink sink_name=speakers", "set-default-sink speakers"});
  ASSERT_TRUE(server.ready());
  auto [updates, receiver] = listen_update_channel();
  ListeningRun run;
  auto started = start(run,
                       ListenerConfig{.sources = {AudioSource::SystemAudio},
                                      .base_url = endpoint.url("/v1"),
                                      .api_key = "sk-test",
                                      .model = "whisper-large-v3-turbo",
                                      .uploads = UploadPolicy{.privacy = std::make_shared<privacy::PrivacyState>(),
                                                              .settings = [settings] { return settings; },
                                                              .db = *db,
                                                              .provider = ProviderId::OpenAiCompatible}},
                       std::move(updates), CaptureSetup{.backend = pulse_backend});
  ASSERT_TRUE(started) << started.error().debug();
  ASSERT_EQ(run.devices().size(), 1U);

  EXPECT_TRUE(server.play(sentence));
  std::optional<TranscriptLine> heard;
  std::stop_source timeout;
  std::jthread timer([&](std::stop_token cancelled) {
    if (runtime::sleep_for(15s, cancelled)) timeout.request_stop();
  });
  while (!heard) {
    std::optional<ListenUpdate> update = receiver.receive(timeout.get_token());
    if (!update) break;
    if (auto* transcript = std::get_if<listen_update::Transcript>(&*update)) heard = transcript->line;
  }
  timer.request_stop();

  ASSERT_TRUE(heard) << "no transcript within 15 s";
  EXPECT_EQ(heard->text, "Scripted words from the endpoint?");
  EXPECT_EQ(heard->speaker, "Them");
  EXPECT_EQ(heard->source, AudioSource::SystemAudio);
  EXPECT_TRUE(heard->is_question);
  EXPECT_GT(heard->duration_ms, 1000U);
  ASSERT_GE(endpoint.requests().size(), 1U);
  EXPECT_NE(endpoint.requests()[0].body.find("RIFF"), std::string::npos);

  run.stop();
  server.stop();
  endpoint.stop();
  db->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace tavik::audio::listener
