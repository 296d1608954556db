#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "db/db.hpp"
#include "http/client.hpp"
#include "privacy/privacy.hpp"

namespace tavik::audio {

// What every upload answers to before it leaves the machine: the privacy gate, asked with the settings of
// that moment (so a kill switch, a pause or cloud AI turned off stops the very next attempt), and the
// transmission log, which lists each upload before it is sent.
struct UploadPolicy {
  std::shared_ptr<const privacy::PrivacyState> privacy;
  std::function<Settings()> settings;  // a fresh copy of the live settings
  std::shared_ptr<db::Db> db;
  ProviderId provider = ProviderId::Groq;  // whose endpoint receives the audio, as the log names it
};

// How a listening run has its utterances transcribed. Built once per run and shared, read-only, by the
// transcriber of every source; every field is required.
struct TranscriberConfig {
  std::string base_url;  // without a trailing "/"
  std::string api_key;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::shared_ptr<const http::Client> client;  // shared so that connections are reused between utterances
  // The "Clean up audio" setting: on, each utterance goes through `transcribe::clean_up` before it is
  // encoded; off, it is encoded exactly as the capture converted it.
  bool clean_up_audio = true;
  float highpass_hz = 80.0f;
  float target_rms = 0.12f;
  float max_gain = 8.0f;
  UploadPolicy uploads;
};

namespace transcribe {

// Shorter utterances (under 320 ms) are never sent: they are almost always a click or a breath.
inline constexpr std::size_t kMinSamples = 5120;
inline constexpr std::uint64_t kMaxAttempts = 3;
// The longest successful reply that is read. A real one is a few hundred bytes (a few kB with timings); a JSON
// text takes up to forty times its size once parsed (bench_audio_reply_memory), so a longer reply ends the
// attempt without being read further. A rejected reply's body is read up to providers::kErrorBodyLimit.
inline constexpr std::size_t kReplyLimit = std::size_t{256} << 10;

// An accepted transcription: the reply's text trimmed of white space, and the language the service named.
struct Transcription {
  std::string text;
  std::optional<std::string> language;
};

// The length of `sample_count` samples at 16 kHz in whole milliseconds, rounded down.
std::uint32_t duration_ms(std::size_t sample_count);

// Removes the offset, high-passes at `highpass_hz` (when above 0) and brings the level towards `target_rms`,
// never by more than `max_gain` nor past a peak of 0.95. All in 32-bit floats, every sum in sample order.
void clean_up(std::span<float> samples, const TranscriberConfig& config);

// The form of one upload, parts in the order the service expects; `language` and `prompt` only when given.
http::Request transcription_request(const TranscriberConfig& config, std::string wav);

// Has one utterance transcribed, cleaned up first when the config says so: nothing for an utterance too
// short, a reply that is empty or that models
// produce from silence; the accepted text; or the error of the last of up to three attempts (only retryable
// failures are tried again, after 250 and then 500 ms). Every wait ends within milliseconds of `stop`, which
// then answers kind cancelled.
Result<std::optional<Transcription>> transcribe(const TranscriberConfig& config, std::vector<float> samples,
                                                std::stop_token stop);

}  // namespace transcribe
}  // namespace tavik::audio
