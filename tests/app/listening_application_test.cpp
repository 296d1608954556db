// The real program listening to a call: speech played on the computer is transcribed by a speech endpoint,
// shown in the overlay as a question, answered without a keystroke and kept with its answer; the emergency
// stop ends the capture at once.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/loopback_server.hpp"
#include "support/program_settings.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"
#include "support/speech_endpoint.hpp"
#include "support/x11_session.hpp"
#include "vision/ocr.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik::test;
using ::testing::HasSubstr;

constexpr std::string_view kAnswer = "Paris is the capital of France.";

std::string answer_frame(std::string_view text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
const std::string kFinish =
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7,\"total_tokens\":19}}\n\n"
    "data: [DONE]\n\n";

// The first log line holding `event`, or empty.
std::string line_of(const std::string& log, std::string_view event) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(event) != std::string::npos) return line;
  return "";
}

// Milliseconds since midnight of a log line's timestamp ("2026-01-02T10:11:12.345Z ...").
std::optional<long> stamp_ms(const std::string& line) {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int millis = 0;
  if (line.size() < 24 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds, &millis) != 4)
    return std::nullopt;
  return ((hours * 60L + minutes) * 60L + seconds) * 1000L + millis;
}

// The words on a screenshot, lower-cased, as the program's own text recognition reads them.
std::string words_on(const std::filesystem::path& file) {
  const auto picture = read_picture(file);
  if (!picture) return "";
  tavik::platform::CapturedImage image{.width = static_cast<std::uint32_t>(picture->width),
                                       .height = static_cast<std::uint32_t>(picture->height)};
  image.pixels.reserve(picture->rgb.size() / 3 * 4);
  for (std::size_t at = 0; at + 2 < picture->rgb.size(); at += 3) {
    for (std::size_t byte = 0; byte < 3; ++byte)
      image.pixels.push_back(static_cast<std::uint8_t>(picture->rgb[at + byte]));
    image.pixels.push_back(0);
  }
  auto read = tavik::vision::ocr::recognize_text(image, {.scale = 2});
  return read ? tavik::text::to_lower(read->text) : "";
}

// flite's sentence with quiet around it, as the computer would play it.
bool speak(const std::filesystem::path& folder, std::string_view sentence, const std::filesystem::path& out) {
  const std::string spoken = (folder / "spoken.wav").string();
  if (!succeeds({"flite", "-voice", "slt", "-t", std::string(sentence), "-o", spoken})) return false;
  return succeeds({"sox", spoken, "-r", "48000", "-c", "2", out.string(), "pad", "0.5", "1.5"});
}

TEST(ListeningApplication, AHeardQuestionIsShownAnsweredAndKeptAndTheEmergencyStopEndsTheCapture) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(240));
  if (!recogniser_installed()) GTEST_SKIP() << "pocketsphinx is not installed (scripts/setup installs it)";
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& test_dir = desktop.test_dir;
  const std::filesystem::path& logs = desktop.logs;
  const std::filesystem::path& database = desktop.database;
  const std::filesystem::path artifacts = TAVIK_ARTIFACTS_DIR;

  const std::filesystem::path sentence = test_dir / "question.wav";
  ASSERT_TRUE(speak(test_dir, "What is the capital of France?", sentence));

  // The computer's speakers: a null sink whose monitor is what the program hears as the other side.
  PulseDaemon sound(
      {"load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 "
       "sink_properties=device.description=Speakers",
       "set-default-sink speakers"});
  ASSERT_TRUE(sound.ready());

  // One provider for both: transcriptions read by the recogniser, chat answers streamed.
  tavik::testing::LoopbackServer provider;
  provider.routes().Post("/v1/audio/transcriptions", recognise_uploads(test_dir));
  provider.routes().Post(
      "/v1/chat/completions",
      tavik::testing::drip(
          provider,
          {.pieces = {answer_frame("Paris is the capital "), answer_frame("of France."), kFinish}, .gap = 30ms}));
  provider.start();

  tavik::Settings settings;
  settings.providers.active = tavik::ProviderId::OpenAiCompatible;
  settings.providers.openai_compatible.base_url = provider.url("/v1");
  settings.providers.openai_compatible.model = "loop-model";
  settings.privacy.system_audio_enabled = true;
  settings.listen.auto_answer = true;
  settings.listen.read_screen_on_answer = false;
  ASSERT_TRUE(store_program_settings(settings));
  // The key comes from the environment, so no key store is needed; the transcript lines are logged at debug.
  tavik::fakes::ScopedEnv key("OPENAI_COMPATIBLE_API_KEY", "sk-listen");
  tavik::fakes::ScopedEnv filter("TAVIK_LOG", "warn,tavik=info,tavik_lib=info,tavik_lib::audio::listener=debug");

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  const auto logged = [&](std::string_view event) { return read_all(logs).find(event) != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();

  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed" << program_diagnostics();
  const auto where = geometry_of(overlay);
  ASSERT_TRUE(where);
  EXPECT_TRUE(save_screenshot(overlay, artifacts / "listening-before.png"));

  // The header's last control, at its right end, is the listen button while nothing has been asked.
  ASSERT_TRUE(succeeds({"xdotool", "mousemove", std::to_string(where->x + where->width - 44),
                        std::to_string(where->y + 16), "click", "1"}));
  ASSERT_TRUE(wait_until([&] { return logged("audio.capture.started"); }, 30s))
      << "listening never started" << program_diagnostics();
  ASSERT_TRUE(succeeds({"xdotool", "mousemove", "0", "0"}));

  ASSERT_TRUE(sound.play(sentence));
  ASSERT_TRUE(wait_until([&] { return logged("agent.turn.completed"); }, 90s))
      << "the heard question was never answered" << program_diagnostics();
  // The answer's last piece reaches the page a moment after the turn ends in the log.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(save_screenshot(overlay, artifacts / "listening-answered.png"));
  // What the user sees: the heard line in the transcript and the answer under it.
  const std::string shown = words_on(artifacts / "listening-answered.png");
  EXPECT_THAT(shown, HasSubstr("what is the capital of france")) << shown;
  EXPECT_THAT(shown, HasSubstr("paris is the capital of france")) << shown;

  std::string log = read_all(logs);
  const std::string transcript = line_of(log, "audio.transcript.ready");
  EXPECT_THAT(transcript, HasSubstr("source=SystemAudio")) << log;
  EXPECT_THAT(transcript, HasSubstr("is_question=true")) << log;
  EXPECT_THAT(line_of(log, "listen.auto_answer.triggered"), HasSubstr("speaker=Them")) << log;

  // The emergency stop's hotkey ends the capture; the log times the two ends of that.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+alt+k"}));
  ASSERT_TRUE(wait_until([&] { return logged("audio.capture.stopped"); }, 20s))
      << "the capture never stopped" << program_diagnostics();
  log = read_all(logs);
  const auto engaged = stamp_ms(line_of(log, "privacy.kill_switch.engaged"));
  const auto stopped = stamp_ms(line_of(log, "audio.capture.stopped"));
  ASSERT_TRUE(engaged && stopped) << log;
  ::testing::Test::RecordProperty("emergency_stop_to_capture_stopped_ms", std::to_string(*stopped - *engaged));
  EXPECT_LE(*stopped - *engaged, 200) << "from the emergency stop to the end of the capture\n" << log;
  EXPECT_GE(*stopped, *engaged) << log;

  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
  provider.stop();
  sound.stop();

  auto db = tavik::db::Db::open(database);
  ASSERT_TRUE(db) << db.error().message();
  const auto sessions = tavik::db::list_sessions(**db, 10);
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 1U);
  const auto messages = tavik::db::session_messages(**db, sessions->front().id);
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 2U);
  EXPECT_EQ((*messages)[0].role, tavik::Role::User);
  EXPECT_THAT((*messages)[0].content, HasSubstr("what is the capital of france"));
  EXPECT_EQ((*messages)[1].role, tavik::Role::Assistant);
  EXPECT_EQ((*messages)[1].content, kAnswer);

  // Both uploads are in the transmission log: the heard audio, then the question it became.
  const auto sent = tavik::db::query_transmissions(**db, 10);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->size(), 2U);
  EXPECT_EQ(sent->back().context_sources, (std::vector<std::string>{"audio"}));
  EXPECT_EQ(sent->back().destination, "127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_THAT(sent->back().payload_preview, HasSubstr("[audio "));
  EXPECT_THAT(sent->front().payload_preview, HasSubstr("what is the capital of france"));
}

}  // namespace
