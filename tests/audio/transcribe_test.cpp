/*
 * Exercises the upload of utterances to a speech-to-text service over real HTTP, first by direct
 * calls and then through the task that reads utterances from a channel. The fixture scripts the
 * server's answers and builds configurations that share its database, privacy state and live
 * settings, so a test can change these even while a request is under way. After a call, the test
 * compares the outcome with the requests the server saw and the rows in the transmission log.
 * Server handlers run beside the test, so the script, arrival times and settings are kept under
 * one mutex. Tests that loop over cases stop each server before the next, since all servers of a
 * fixture share one script.
 */
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/transcribe.hpp"
#include "audio/transcriber_task.hpp"
#include "audio/wav.hpp"
#include "db/history.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/speech_endpoint.hpp"

namespace tavik::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavik::testing::LoopbackServer;

constexpr auto kPath = "/v1/audio/transcriptions";

// Half a second of a 300 Hz tone at speech level: 8,000 samples.
std::vector<float> speech(std::size_t count = 8000) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / 16000));
  return samples;
}

// The duration is taken before the move, because the vector's size cannot be relied on afterwards.
Utterance utterance_of(std::vector<float> samples) {
  const auto ms = transcribe::duration_ms(samples.size());
  return Utterance{std::move(samples), ms};
}

// One scripted answer of the speech server.
struct Reply {
  int status = 200;
  std::string body = R"({"text":"Hello there."})";
  std::chrono::milliseconds stall{0};  // silence before the answer (cut short when the server stops)
  std::function<void()> before;        // runs when the request arrives
};

// The condition is tested before the deadline, so one that already holds succeeds whatever the
// limit. It is polled on the calling thread about every millisecond and may therefore run many
// times.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A speech-to-text server on loopback that answers from a script (the last reply repeats), a real database
// for the transmission log, the privacy controls and live settings.
class Transcription : public ::testing::Test {
 public:
  Transcription() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-audio-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, which is why the pattern is a
    // mutable local. The path is stored only on success, and the destructor removes nothing while
    // it is empty.
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    auto opened = db::Db::open(dir_ / "tavik.db");
    EXPECT_TRUE(opened) << opened.error().debug();
    if (opened) db_ = *opened;
  }

  ~Transcription() override {
    // Handlers use the mutex and the script, and members are destroyed in reverse order of
    // declaration, which would take those away before the servers. Stopping the servers here, in
    // the body, ends that use first. The database is let go before its folder is deleted, and the
    // error code keeps remove_all from throwing out of a destructor.
    for (auto& server : servers_) server->stop();
    db_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Starts a speech server on `host`; 127.0.0.2 is loopback all the same, but not a local address to the
  // privacy gate, so it stands in for a cloud service.
  LoopbackServer& serve(std::vector<Reply> replies, const std::string& host = "127.0.0.1") {
    {
      const std::scoped_lock lock(mutex_);
      // This replaces what is left of an earlier script, for older servers too. The list must not
      // be empty, because the handler takes the front without checking. Arrival times, by
      // contrast, keep adding up over the fixture's life.
      script_.assign(replies.begin(), replies.end());
    }
    // Holding each server by pointer keeps its address fixed when the vector grows; the handler
    // and the caller both keep references to it.
    auto& server = *servers_.emplace_back(std::make_unique<LoopbackServer>(host));
    server.keep_forms_raw();
    server.routes().Post(kPath, [this, &server](const httplib::Request&, httplib::Response& response) {
      Reply reply;
      {
        // The reply is copied under the lock, and the callback and the stall run after it is
        // released. Holding it longer would block the settings callback and arrivals() for the
        // length of a stall. The last reply is never removed, so it answers all later requests.
        const std::scoped_lock lock(mutex_);
        arrivals_.push_back(Clock::now());
        reply = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
      if (reply.before) reply.before();
      // A false result means the pause was cut short, so the handler returns without setting the
      // scripted answer.
      if (reply.stall > 0ms && !server.pause(reply.stall)) return;
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
    });
    server.start();
    return server;
  }

  // Starts a speech server that misbehaves alike on every request; `written` adds up the bytes it got to send.
  LoopbackServer& serve_misbehaving(test::Misbehaviour how, std::shared_ptr<std::atomic<std::size_t>> written) {
    auto& server = *servers_.emplace_back(std::make_unique<LoopbackServer>());
    server.routes().Post(kPath, test::misbehave(server, how, std::move(written)));
    server.start();
    return server;
  }

  // The timeout bounds a request, so tests of stalls choose it shorter or longer than the stall.
  // If the client cannot be built, the test is marked failed and the configuration carries a null
  // client.
  TranscriberConfig config_for(const LoopbackServer& server, std::chrono::milliseconds timeout = 10s) {
    auto client = http::Client::build({.timeout = timeout, .connect_timeout = 2s, .user_agent = "Tavik/0.1.0"});
    EXPECT_TRUE(client);
    TranscriberConfig config{
        .base_url = server.url("/v1"),
        .api_key = "sk-test",
        .model = "whisper-large-v3-turbo",
        .language = "en",
        .prompt = "Tavik, WebKit",
        .client = client.value_or(nullptr),
    };
    // The settings are passed as a callback that returns a copy under the lock, so a change made
    // after the configuration was built still counts. The callback holds the fixture's address, so
    // no configuration may be used after the fixture is gone.
    config.uploads = UploadPolicy{
        .privacy = privacy,
        .settings =
            [this] {
              const std::scoped_lock lock(mutex_);
              return settings_;
            },
        .db = db_,
        .provider = ProviderId::OpenAiCompatible,
    };
    return config;
  }

  void change_settings(const std::function<void(Settings&)>& change) {
    const std::scoped_lock lock(mutex_);
    change(settings_);
  }

  std::vector<Clock::time_point> arrivals() const {
    const std::scoped_lock lock(mutex_);
    return arrivals_;
  }

  // At most 100 rows are returned, enough for the largest table here, which records 26 uploads. A
  // failed query marks the test failed and gives an empty list.
  std::vector<db::TransmissionRecord> transmissions() {
    auto records = db::query_transmissions(*db_, 100);
    EXPECT_TRUE(records) << records.error().debug();
    return records.value_or(std::vector<db::TransmissionRecord>{});
  }

  // Public because the case tables reach it through a Transcription&, which protected access would
  // not allow from the derived test classes. Configurations share this one object, so a switch
  // thrown during a request is seen before the retry.
  std::shared_ptr<privacy::PrivacyState> privacy = std::make_shared<privacy::PrivacyState>();

 private:
  std::filesystem::path dir_;
  std::shared_ptr<db::Db> db_;
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
  mutable std::mutex mutex_;  // guards script_, arrivals_ and settings_
  std::deque<Reply> script_;
  std::vector<Clock::time_point> arrivals_;
  Settings settings_;
};

// Each part ends with a line break, so the next boundary can follow directly and parts can simply
// be joined.
std::string text_part(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST_F(Transcription, UploadsTheUtteranceCleanedUpOrAsCapturedAsAFormOfKnownLengthByteForByte) {
  auto& server = serve({Reply{.body = " {\"text\":\"  Hello there. \\n\",\"language\":\"en\"} "}});
  // Speech over an offset, at a level below the clean-up's target: the clean-up changes every sample.
  std::vector<float> captured = speech();
  for (float& sample : captured) sample += 0.05f;
  std::vector<float> cleaned = captured;
  transcribe::clean_up(cleaned, config_for(server));
  // If the clean-up left the bytes alike, the cases below could not show which version was sent.
  ASSERT_NE(transcribe::encode_wav(cleaned).value(), transcribe::encode_wav(captured).value());

  const struct {
    bool clean_up;  // the "Clean up audio" switch
    bool hints;     // language and prompt given
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& [clean_up, hints] : cases) {
    SCOPED_TRACE(std::string(clean_up ? "cleaned up" : "as captured") + (hints ? ", with" : ", without") +
                 " language and prompt");
    TranscriberConfig config = config_for(server);
    config.clean_up_audio = clean_up;
    // Without the hints the form must leave out both parts altogether, not send them empty.
    if (!hints) config.language = config.prompt = std::nullopt;
    const std::string wav = transcribe::encode_wav(clean_up ? cleaned : captured).value();
    // The size field is little-endian: 16,036 is 0x3EA4, stored as A4 3E 00 00. The explicit
    // length of 8 keeps the two zero bytes, at which a plain literal would end.
    ASSERT_EQ(wav.substr(0, 8), std::string("RIFF\xA4\x3E\0\0", 8));  // 36 + 16,000 bytes of samples

    const auto outcome = transcribe::transcribe(config, captured, {});
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_TRUE(*outcome);
    EXPECT_EQ((*outcome)->text, "Hello there.");
    EXPECT_EQ((*outcome)->language, "en");

    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, kPath);
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(seen.header("User-Agent"), "Tavik/0.1.0");
    // A body of known length is announced by Content-Length and not sent in chunks; its value is
    // compared with the received body further down.
    EXPECT_FALSE(seen.has_header("Transfer-Encoding"));
    const std::string type = seen.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is chosen by the client, so the expected body has to be built around the one
    // found in the header.
    const std::string boundary = type.substr(prefix.size());
    std::string expected = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"utterance.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           wav + "\r\n" + text_part(boundary, "model", "whisper-large-v3-turbo") +
                           text_part(boundary, "response_format", "json") + text_part(boundary, "temperature", "0");
    if (hints) expected += text_part(boundary, "language", "en") + text_part(boundary, "prompt", "Tavik, WebKit");
    expected += "--" + boundary + "--\r\n";
    EXPECT_EQ(seen.body, expected);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
  }

  const auto rows = transmissions();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.provider, "OpenAI-compatible");
    EXPECT_EQ(row.model, "whisper-large-v3-turbo");
    EXPECT_EQ(row.destination, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(row.payload_preview, "[audio 500 ms]");
    EXPECT_EQ(row.context_sources, std::vector<std::string>{"audio"});
    // The samples take 2 bytes each and the WAV header 44, so 16,044 bytes is the least an upload
    // can be; the form's own text comes on top.
    EXPECT_GE(row.bytes_sent, static_cast<std::int64_t>(2 * captured.size() + 44));
    EXPECT_EQ(row.session_id, std::nullopt);
  }
}

TEST_F(Transcription, MapsRepliesToTextNothingOrErrorsAndRetriesOnlyWhatMayPass) {
  const std::string envelope = R"({"error":{"message":"audio too noisy","type":"invalid_request_error","code":null}})";
  // A transcription followed by white space, `size` bytes in all.
  const auto reply_of_size = [](std::size_t size) {
    // White space after the object leaves the JSON valid, so the size alone decides between the
    // reply at the limit, which is accepted, and the one a byte longer.
    std::string body = R"({"text":"Just fits."})";
    body.resize(size, ' ');
    return body;
  };
  // An outcome can be a text, a success without text or an error. A blank text and "Thank you."
  // both end as a success without text. Rejections such as 400 and 401 are sent once; 429, 5xx and
  // unreadable replies are tried three times.
  const struct {
    std::vector<Reply> replies;
    std::optional<std::string> text;  // the accepted text, when the outcome is one
    std::string error;                // the error's display text, when the outcome is one
    std::size_t requests;
  } cases[] = {
      {{Reply{.body = R"({"text":"  Is it done?  "})"}}, "Is it done?", "", 1},
      {{Reply{.body = R"({"text":" \u00a0 ","language":null})"}}, std::nullopt, "", 1},
      {{Reply{.body = R"({"text":"Thank you."})"}}, std::nullopt, "", 1},
      {{Reply{.status = 400, .body = envelope}}, std::nullopt, "Transcription returned an error: audio too noisy", 1},
      {{Reply{.status = 401, .body = ""}},
       std::nullopt,
       "Transcription returned an error: the API key was rejected",
       1},
      {{Reply{.status = 429, .body = ""}}, std::nullopt, "Transcription returned an error: rate limit reached", 3},
      {{Reply{.status = 500, .body = "<html>down</html>"}},
       std::nullopt,
       "Transcription returned an error: the provider is having trouble",
       3},
      {{Reply{.status = 503, .body = ""}, Reply{.status = 503, .body = ""}, Reply{.body = R"({"text":"Back."})"}},
       "Back.",
       "",
       3},
      {{Reply{.body = "not json"}}, std::nullopt, "Network problem: the request failed", 3},
      {{Reply{.body = "{}"}}, std::nullopt, "Network problem: the request failed", 3},
      {{Reply{.body = R"({"text":"Hi"} {})"}}, std::nullopt, "Network problem: the request failed", 3},
      {{Reply{.status = 400, .body = R"({"error":{"message":")" + std::string(8000, 'w') + R"("}})"}},
       std::nullopt,
       "Transcription returned an error: " + std::string(1021, 'w') + "\u2026",
       1},
      {{Reply{.body = reply_of_size(transcribe::kReplyLimit)}}, "Just fits.", "", 1},
      {{Reply{.body = reply_of_size(transcribe::kReplyLimit + 1)}},
       std::nullopt,
       "Transcription returned an error: the reply was longer than 256 KiB",
       1},
  };
  // The database lasts for the whole test, so the log is compared with the running total of
  // requests, retries included.
  std::size_t sent = 0;
  for (const auto& [replies, text, error, requests] : cases) {
    auto& server = serve(replies);
    const auto outcome = transcribe::transcribe(config_for(server), speech(), {});
    const std::string label = replies.front().body.substr(0, 100) + " (" + std::to_string(replies.front().status) + ")";
    if (error.empty()) {
      ASSERT_TRUE(outcome) << label << ": " << outcome.error().message();
      EXPECT_EQ(outcome->has_value() ? std::optional((*outcome)->text) : std::nullopt, text) << label;
    } else {
      ASSERT_FALSE(outcome) << label;
      // The 8,000-character message comes back as 1,021 letters and an ellipsis of 3 bytes in
      // UTF-8, 1,024 bytes in all.
      EXPECT_EQ(outcome.error().message(), error) << label;
    }
    EXPECT_EQ(server.requests().size(), requests) << label;
    sent += requests;
    EXPECT_EQ(transmissions().size(), sent) << label << ": every upload is recorded before it is sent";
    server.stop();
  }
}

TEST_F(Transcription, EndsAMisbehavingReplyAfterABoundedReadWithAShortErrorThatHoldsNoKey) {
  using test::Misbehaviour;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string too_long = "Transcription returned an error: the reply was longer than 256 KiB";
  const struct {
    const char* name;
    Misbehaviour how;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"a text that never ends", Misbehaviour::EndlessText, too_long, 1},
      {"a 50 MB JSON array", Misbehaviour::HugeArray, too_long, 1},
      {"an error body that never ends", Misbehaviour::EndlessErrorBody,
       "Transcription returned an error: the provider is having trouble", 3},
      {"a 50 MB error message", Misbehaviour::HugeErrorMessage,
       "Transcription returned an error: the request was too large", 1},
      {"a rejection that quotes the key", Misbehaviour::KeyQuotingRejection,
       "Transcription returned an error: Incorrect API key provided: [redacted:api-key]. You can find your API key "
       "in your account settings.",
       1},
  };
  for (const auto& c : cases) {
    // A fresh counter for each case keeps the bytes of one server out of the next one's bound.
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    auto& server = serve_misbehaving(c.how, written);
    const auto outcome = transcribe::transcribe(config_for(server), speech(), {});
    // Stopping the server before the counts are read lets the handlers finish first, so the number
    // of bytes written no longer changes.
    server.stop();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message(), c.error) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    // Each reply is read up to its limit and the exchange closed, so the endpoint gets to send that much and
    // what the two sockets buffer, never the 50 MB or more it had ready.
    EXPECT_LT(written->load(), c.requests * 16 * kMiB) << c.name << ": " << written->load() / kMiB << " MiB sent";
  }
}

TEST_F(Transcription, PausesAQuarterSecondThenHalfASecondBetweenAttempts) {
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  auto& server = serve({Reply{.status = 503, .body = ""}, Reply{.status = 503, .body = ""}, Reply{}});
  ASSERT_TRUE(transcribe::transcribe(config_for(server), speech(), {}));
  const auto times = arrivals();
  ASSERT_EQ(times.size(), 3u);
  // Measured at the server, each gap holds the pause plus the time for the reply and the new
  // request, so the pause is a lower bound. The upper bound only rules out much longer waits and
  // leaves room for a slow machine.
  EXPECT_GE(times[1] - times[0], 250ms);
  EXPECT_GE(times[2] - times[1], 500ms);
  EXPECT_LT(times[2] - times[0], 10s);

  const std::string log = capture.finish();
  const auto first = log.find("WARN tavik_lib::audio::transcribe: audio.transcribe.retrying attempt=1 delay_ms=250");
  const auto second = log.find("WARN tavik_lib::audio::transcribe: audio.transcribe.retrying attempt=2 delay_ms=500");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
}

TEST_F(Transcription, AStalledServerTimesOutOnEveryAttempt) {
  // The stall is far longer than the 300 ms limit, so no attempt can be answered in time. Three
  // timeouts and the two pauses take about 1.65 s, and stopping the server ends the stalls still
  // running.
  auto& server = serve({Reply{.stall = 5s}});
  const auto outcome = transcribe::transcribe(config_for(server, 300ms), speech(), {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Network problem: the request timed out");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Transcription, SendsNothingShorterThan320Milliseconds) {
  auto& server = serve({Reply{}});
  const auto config = config_for(server);
  const auto too_short = transcribe::transcribe(config, speech(transcribe::kMinSamples - 1), {});
  // Too little audio is not an error: the call succeeds with no text, makes no request and leaves
  // no row. The limit itself is long enough: 320 ms at 16 kHz is 5,120 samples, so 5,119 are
  // refused.
  ASSERT_TRUE(too_short);
  EXPECT_FALSE(*too_short);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(transmissions().empty());
  const auto long_enough = transcribe::transcribe(config, speech(transcribe::kMinSamples), {});
  ASSERT_TRUE(long_enough && *long_enough);
  EXPECT_EQ(transmissions().at(0).payload_preview, "[audio 320 ms]");
}

TEST_F(Transcription, AsksThePrivacyGateBeforeEachUploadAndSendsNothingItRefuses) {
  const std::string kill_switch = "Kill switch is on. AI requests and capture are stopped.";
  const std::string cloud_off =
      "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider.";
  // The gate judges the address the audio goes to, not the active chat provider: with cloud AI
  // off, the local server is still used although a cloud provider is selected. In the last case
  // the first attempt passes and the switch is thrown before its 503 is sent, so the retry is
  // certain to find it on.
  const struct {
    std::string label;
    std::string host;
    std::function<void(Transcription&)> arrange;
    std::vector<Reply> replies;
    std::string error;  // empty: transcribed
    std::size_t requests;
  } cases[] = {
      {"kill switch",
       "127.0.0.1",
       [](Transcription& t) { t.privacy->engage_kill_switch(); },
       {Reply{}},
       kill_switch,
       0},
      {"pause",
       "127.0.0.1",
       [](Transcription& t) { t.privacy->pause_for(60); },
       {Reply{}},
       "Tavik is paused. Resume to ask again.",
       0},
      {"cloud AI off, remote speech server",
       "127.0.0.2",
       [](Transcription& t) { t.change_settings([](Settings& s) { s.privacy.cloud_ai_enabled = false; }); },
       {Reply{}},
       cloud_off,
       0},
      {"cloud AI off, local speech server while a cloud chat provider is active",
       "127.0.0.1",
       [](Transcription& t) {
         t.change_settings([](Settings& s) {
           s.privacy.cloud_ai_enabled = false;
           s.providers.active = ProviderId::Groq;
         });
       },
       {Reply{}},
       "",
       1},
      {"kill switch engaged during the first attempt",
       "127.0.0.1",
       [](Transcription&) {},
       {Reply{.status = 503, .body = "", .before = [this] { privacy->engage_kill_switch(); }}},
       kill_switch,
       1},
  };
  std::size_t sent = 0;
  for (const auto& [label, host, arrange, replies, error, requests] : cases) {
    // Privacy state and settings outlive a case, so both are put back to their defaults before the
    // next one is arranged; otherwise an earlier kill switch or pause would refuse the later
    // uploads.
    privacy->release_kill_switch();
    privacy->resume();
    change_settings([](Settings& s) { s = Settings{}; });
    arrange(*this);
    auto& server = serve(replies, host);
    const auto outcome = transcribe::transcribe(config_for(server), speech(), {});
    if (error.empty()) {
      EXPECT_TRUE(outcome) << label;
    } else {
      ASSERT_FALSE(outcome) << label;
      EXPECT_EQ(outcome.error().kind(), ErrorKind::PrivacyBlocked) << label;
      EXPECT_EQ(outcome.error().message(), error) << label;
    }
    EXPECT_EQ(server.requests().size(), requests) << label;
    sent += requests;
    // A refused upload leaves no row. The case stopped between attempts has one, for the attempt
    // that was sent.
    EXPECT_EQ(transmissions().size(), sent) << label;
    server.stop();
  }
}

TEST_F(Transcription, NeverSendsAKeyWithAControlCharacterNorRecordsIt) {
  auto& server = serve({Reply{}});
  // A line feed, a delete character and a carriage return stand for the control characters. A line
  // break inside the key could otherwise start a header of its own. The error is a general one
  // that does not repeat the key.
  for (const std::string& key : {std::string("sk-test\nX-Injected: 1"), std::string("sk-\x7f"), std::string("sk-\r")}) {
    TranscriberConfig config = config_for(server);
    config.api_key = key;
    const auto outcome = transcribe::transcribe(config, speech(), {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Network problem: the request failed");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(transmissions().empty());
}

TEST_F(Transcription, LeavesTheTransmissionLogAloneWhenItIsTurnedOff) {
  change_settings([](Settings& s) { s.privacy.keep_transmission_log = false; });
  auto& server = serve({Reply{}});
  ASSERT_TRUE(transcribe::transcribe(config_for(server), speech(), {}));
  // Turning the log off affects only the record: the upload itself still goes out.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(transmissions().empty());
}

// ---- The transcriber task

using Updates = std::pair<runtime::Sender<ListenUpdate>, runtime::Receiver<ListenUpdate>>;

// Takes only what is queued at the moment, without waiting, so the task must have ended before the
// result counts as complete.
std::vector<ListenUpdate> drain(runtime::Receiver<ListenUpdate>& updates) {
  std::vector<ListenUpdate> seen;
  while (auto update = updates.try_receive()) seen.push_back(std::move(*update));
  return seen;
}

TEST_F(Transcription, TaskSendsALinePerAcceptedTextAndAWarningPerFailure) {
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  auto& server = serve({Reply{.body = R"({"text":"  Can you walk me through it.  "})"},
                        Reply{.status = 401, .body = R"({"error":{"message":"Incorrect API key provided: sk-test"}})"},
                        Reply{.body = R"({"text":"bye"})"}});
  auto config = std::make_shared<const TranscriberConfig>(config_for(server));
  auto [utterance_sender, utterance_receiver] = runtime::Channel<Utterance>::open(8);
  auto [update_sender, update_receiver] = runtime::Channel<ListenUpdate>::open(64);
  runtime::Task task = runtime::Task::spawn([config, utterances = std::move(utterance_receiver),
                                             updates = std::move(update_sender)](std::stop_token stop) mutable {
    listener::run_transcriber(AudioSource::SystemAudio, config, std::move(utterances), std::move(updates), stop);
  });
  // The script has one reply per upload, and 5,119 samples are too few to be sent, so the second
  // utterance gets the first reply. The third meets the 401 and becomes the warning. The fourth
  // gets "bye", which yields no line, leaving two updates from four utterances.
  ASSERT_EQ(utterance_sender.try_send(utterance_of(speech(5119))), runtime::TrySendStatus::Sent);
  ASSERT_EQ(utterance_sender.try_send(utterance_of(speech(16000))), runtime::TrySendStatus::Sent);
  ASSERT_EQ(utterance_sender.try_send(utterance_of(speech())), runtime::TrySendStatus::Sent);
  ASSERT_EQ(utterance_sender.try_send(utterance_of(speech())), runtime::TrySendStatus::Sent);
  // With the only sender gone, the task works through what is queued and then ends by itself; no
  // stop is requested here.
  utterance_sender.release();
  ASSERT_TRUE(wait_until([&] { return task.finished(); })) << "the task did not end with its utterances";
  task.join();

  const auto updates = drain(update_receiver);
  ASSERT_EQ(updates.size(), 2u);
  const auto& line = std::get<listen_update::Transcript>(updates[0]).line;
  EXPECT_EQ(line.text, "Can you walk me through it.");
  EXPECT_EQ(line.source, AudioSource::SystemAudio);
  EXPECT_EQ(line.speaker, "Them");
  // The text has no question mark, so the flag must come from its wording.
  EXPECT_TRUE(line.is_question);
  // The utterance is 16,000 samples long, and at 16 kHz that is 1,000 ms.
  EXPECT_EQ(line.duration_ms, 1000u);
  // A UUID in text form has 36 characters, and the one at index 14 is its version, here 4. The
  // time has 24: date, time of day to the millisecond and a closing Z for UTC.
  EXPECT_EQ(line.id.size(), 36u);
  EXPECT_EQ(line.id[14], '4');
  EXPECT_EQ(line.at.size(), 24u);
  EXPECT_TRUE(line.at.ends_with("Z"));
  EXPECT_EQ(std::get<listen_update::Warning>(updates[1]).message,
            "Transcription returned an error: Incorrect API key provided: [redacted:api-key]");
  EXPECT_EQ(server.requests().size(), 3u) << "the short utterance is never sent";

  const std::string log = capture.finish();
  EXPECT_NE(log.find("WARN tavik_lib::audio::listener: audio.transcribe.failed error=\"Transcription returned an "
                     "error: Incorrect API key provided: [redacted:api-key]\" source=SystemAudio"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("walk me"), std::string::npos) << "the transcribed text is never logged";
  EXPECT_EQ(log.find("sk-test"), std::string::npos) << "nor the key the endpoint quoted";
}

TEST_F(Transcription, TaskEndsAtTheFirstLineOnceNobodyReceivesUpdates) {
  auto& server = serve({Reply{.status = 401, .body = ""}, Reply{}});
  auto config = std::make_shared<const TranscriberConfig>(config_for(server));
  auto [utterance_sender, utterance_receiver] = runtime::Channel<Utterance>::open(8);
  auto [update_sender, update_receiver] = runtime::Channel<ListenUpdate>::open(64);
  // Closed before the task starts, so the very first update already has no receiver.
  update_receiver.close();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(utterance_sender.try_send(utterance_of(speech())), runtime::TrySendStatus::Sent);
  runtime::Task task = runtime::Task::spawn([config, utterances = std::move(utterance_receiver),
                                             updates = std::move(update_sender)](std::stop_token stop) mutable {
    listener::run_transcriber(AudioSource::Microphone, config, std::move(utterances), std::move(updates), stop);
  });
  ASSERT_TRUE(wait_until([&] { return task.finished(); })) << "the task outlived its listener";
  task.join();
  // The first utterance gets the 401, and its undeliverable warning does not end the task. The
  // second yields a text whose line cannot be delivered, which does, so the third is never
  // uploaded.
  EXPECT_EQ(server.requests().size(), 2u) << "a failure goes on; the first line ends the task";
  // The task took the receiving end with it, so once it has ended a sender is told that the
  // channel is closed.
  EXPECT_EQ(utterance_sender.try_send(utterance_of(speech())), runtime::TrySendStatus::Closed);
}

TEST_F(Transcription, TaskStopsPromptlyInARequestOrAPauseAndReportsNothing) {
  const struct {
    std::string label;
    Reply reply;
  } cases[] = {
      {"a stalled request", Reply{.stall = 10s}},
      {"the pause after a 503", Reply{.status = 503, .body = ""}},
  };
  for (const auto& [label, reply] : cases) {
    auto& server = serve({reply});
    // The 30 s timeout is longer than the 10 s stall, so neither a timeout nor an answer can end
    // the request within the time allowed below; only the stop can.
    auto config = std::make_shared<const TranscriberConfig>(config_for(server, 30s));
    auto [utterance_sender, utterance_receiver] = runtime::Channel<Utterance>::open(8);
    auto [update_sender, update_receiver] = runtime::Channel<ListenUpdate>::open(64);
    ASSERT_EQ(utterance_sender.try_send(utterance_of(speech())), runtime::TrySendStatus::Sent);
    runtime::Task task = runtime::Task::spawn([config, utterances = std::move(utterance_receiver),
                                               updates = std::move(update_sender)](std::stop_token stop) mutable {
      listener::run_transcriber(AudioSource::Microphone, config, std::move(utterances), std::move(updates), stop);
    });
    // Waiting for the request ensures that the task is past its setup. After a 503 the first pause
    // lasts 250 ms, so 50 ms later the task is normally still inside it.
    ASSERT_TRUE(server.wait_for_requests(1)) << label;
    std::this_thread::sleep_for(50ms);  // into the stall, or into the pause
    const auto stopped_at = Clock::now();
    // The count is read before the abort instead of being taken as one, so a retry that a slow
    // machine let through earlier is not mistaken for one sent after the stop.
    const auto sent_before_stop = server.requests().size();
    task.abort();
    ASSERT_TRUE(wait_until([&] { return task.finished(); }, 5s)) << label << ": the task did not stop";
    // The promise is 100 ms; the bound is loose so that a loaded machine does not fail the test.
    EXPECT_LT(Clock::now() - stopped_at, 2s) << label;
    task.join();
    // Drained only after the join, when the task can add nothing more: an interrupted request must
    // not appear as a failed transcription.
    EXPECT_TRUE(drain(update_receiver).empty()) << label << ": a stopped task reports nothing";
    EXPECT_EQ(server.requests().size(), sent_before_stop) << label << ": nothing is sent after the stop";
    server.stop();
  }
}

}  // namespace
}  // namespace tavik::audio
