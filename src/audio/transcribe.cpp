#include "audio/transcribe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "audio/question.hpp"
#include "audio/wav.hpp"
#include "core/chat.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "db/history.hpp"
#include "logging/log.hpp"
#include "providers/failures.hpp"
#include "providers/openai.hpp"
#include "privacy/provider_text.hpp"
#include "runtime/timer.hpp"

namespace tavik::audio::transcribe {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::audio::transcribe";
constexpr std::string_view kProviderLabel = "Transcription";
constexpr std::chrono::milliseconds kFirstPause{250};

using Outcome = Result<std::optional<Transcription>>;

// The mean, to be removed, unless it is below one step of a float near 1.0, where subtracting it would only
// add rounding noise.
float offset_of(std::span<const float> samples) {
  float sum = 0.0f;
  for (const float sample : samples) sum += sample;
  const float mean = sum / static_cast<float>(samples.size());
  return std::fabs(mean) < 0x1p-23f ? 0.0f : mean;
}

// What the level step needs of the filtered samples, gathered as they are written.
struct Energy {
  float squares = 0.0f;  // summed in sample order
  float peak = 0.0f;
};

// Removes the offset and, with a cut-off above 0, rumble below it: a first-order RC high-pass at 16 kHz that
// always turns the first sample into 0. One pass, so the filter's serial chain overlaps the energy's.
Energy remove_offset_and_rumble(std::span<float> samples, float offset, float cutoff_hz) {
  Energy energy;
  const auto account = [&energy](float sample) {
    energy.squares += sample * sample;
    energy.peak = std::max(energy.peak, std::fabs(sample));
  };
  if (cutoff_hz <= 0.0f) {
    for (float& sample : samples) {
      sample -= offset;
      account(sample);
    }
    return energy;
  }
  const float rc = 1.0f / (cutoff_hz * 6.2831855f);
  const float alpha = rc / (rc + 0.0000625f);
  float previous_output = 0.0f;
  float previous_input = samples.front() - offset;
  for (float& sample : samples) {
    const float input = sample - offset;
    sample = alpha * (previous_output + input - previous_input);
    previous_input = input;
    previous_output = sample;
    account(sample);
  }
  return energy;
}

void level(std::span<float> samples, Energy energy, float target_rms, float max_gain) {
  const float rms = std::sqrt(energy.squares / static_cast<float>(samples.size()));
  // Digital silence stays silence rather than being lifted into noise.
  if (rms < 0.0001f) return;
  float gain = std::min(target_rms / rms, max_gain);
  if (energy.peak > 0.0f) gain = std::min(gain, 0.95f / energy.peak);
  if (std::fabs(gain - 1.0f) < 0.001f) return;
  for (float& sample : samples) sample *= gain;
}

// The host (and port) that receives the upload, as the transmission log shows every destination.
std::int64_t form_bytes(const http::Request& request) {
  std::int64_t bytes = 0;
  for (const http::FormPart& part : std::get<http::FormParts>(request.body))
    bytes += static_cast<std::int64_t>(part.data.size());
  return bytes;
}

// The gate as for any AI request, except that the speech endpoint itself decides whether the audio leaves
// the machine: a local speech server stays allowed with cloud AI off, a remote one never is.
Result<void> pass_privacy_gate(const TranscriberConfig& config, const Settings& settings) {
  Settings asked = settings;
  asked.providers.active = ProviderId::OpenAiCompatible;
  asked.providers.openai_compatible.base_url = config.base_url;
  return privacy::gate(*config.uploads.privacy, asked);
}

Result<void> record_upload(const TranscriberConfig& config, const Settings& settings, const http::Request& request,
                           std::uint32_t audio_ms) {
  if (!settings.privacy.keep_transmission_log) return {};
  const db::NewTransmission row{
      .session_id = std::nullopt,
      .provider = std::string(provider_label(config.uploads.provider)),
      .model = config.model,
      .destination = providers::destination_host(config.base_url),
      .payload_preview = "[audio " + std::to_string(audio_ms) + " ms]",
      .context_sources = {"audio"},
      .bytes_sent = form_bytes(request),
  };
  return db::insert_transmission(*config.uploads.db, row);
}

// The JSON object of a successful reply: `text` required, `language` a text or null when present.
json::Read<Transcription> read_reply(std::string_view body) {
  const json::Value reply = TAVIK_TRY(json::parse(body));
  if (!reply.is_object()) return json::fail(json::invalid_type(reply, "a transcription object"));
  const json::Value* text = reply.find("text");
  if (text == nullptr) return json::fail(json::missing_field("text", reply));
  std::string read_text = TAVIK_TRY(json::read_string(*text));
  std::optional<std::string> language = TAVIK_TRY(json::read_optional(reply.find("language"), json::read_string));
  return Transcription{std::move(read_text), std::move(language)};
}

Outcome accept(Transcription reply) {
  const std::string_view trimmed = text::trim_white_space(reply.text);
  if (trimmed.empty() || is_hallucination(trimmed)) return std::nullopt;
  return Transcription{std::string(trimmed), std::move(reply.language)};
}

// Both limits end the exchange with the rest of the body unread, so an endpoint that never stops sending costs
// no more than the limit.
Outcome send_once(const TranscriberConfig& config, const http::Request& request, std::stop_token stop) {
  auto response = config.client->send(request, stop);
  if (!response) return fail(providers::transport_error(std::move(response).error()));
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    // The endpoint's words are shown and logged: without the key it was sent, masked, and short.
    return fail(privacy::scrub_provider_error(
        providers::rejected_reply_error(std::string(kProviderLabel), std::move(*response), stop), config.api_key));
  }
  // One byte more than the limit tells a reply that is too long from one that just fits.
  auto body = response->read_all(stop, kReplyLimit + 1);
  if (!body) return fail(providers::transport_error(std::move(body).error()));
  if (body->size() > kReplyLimit) {
    return fail(TavikError::provider_failed(std::string(kProviderLabel), std::nullopt,
                                            fmt::format("the reply was longer than {} KiB", kReplyLimit >> 10)));
  }
  auto reply = read_reply(*body);
  // A reply that is not a transcription is the client failing to decode it.
  if (!reply) return fail(providers::transport_error(http::Error{http::FailureKind::Transfer, reply.error().message}));
  return accept(std::move(*reply));
}

// One upload: asked of the gate and recorded right before it is sent, so neither a refusal nor the log ever
// lags behind what actually left the machine.
Outcome upload(const TranscriberConfig& config, const http::Request& request, std::uint32_t audio_ms,
               std::stop_token stop) {
  const Settings settings = config.uploads.settings();
  TAVIK_TRY_VOID(pass_privacy_gate(config, settings));
  TAVIK_TRY_VOID(record_upload(config, settings, request, audio_ms));
  return send_once(config, request, std::move(stop));
}

}  // namespace

std::uint32_t duration_ms(std::size_t sample_count) {
  const std::uint64_t ms = static_cast<std::uint64_t>(sample_count) * 1000 / kSampleRate;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

void clean_up(std::span<float> samples, const TranscriberConfig& config) {
  if (samples.empty()) return;
  const Energy energy = remove_offset_and_rumble(samples, offset_of(samples), config.highpass_hz);
  level(samples, energy, config.target_rms, config.max_gain);
}

http::Request transcription_request(const TranscriberConfig& config, std::string wav) {
  http::FormParts parts;
  parts.push_back({.name = "file", .data = std::move(wav), .file_name = "utterance.wav", .content_type = "audio/wav"});
  parts.push_back({.name = "model", .data = config.model});
  parts.push_back({.name = "response_format", .data = "json"});
  parts.push_back({.name = "temperature", .data = "0"});
  if (config.language) parts.push_back({.name = "language", .data = *config.language});
  if (config.prompt) parts.push_back({.name = "prompt", .data = *config.prompt});
  return http::Request{
      .method = http::Method::Post,
      .url = config.base_url + "/audio/transcriptions",
      .headers = {{"Authorization", "Bearer " + config.api_key}},
      .body = std::move(parts),
  };
}

Outcome transcribe(const TranscriberConfig& config, std::vector<float> samples, std::stop_token stop) {
  if (samples.size() < kMinSamples) return std::nullopt;
  const std::uint32_t audio_ms = duration_ms(samples.size());
  if (config.clean_up_audio) clean_up(samples, config);
  std::string wav = TAVIK_TRY(encode_wav(samples));
  samples = {};
  const http::Request request = transcription_request(config, std::move(wav));
  // A key that cannot be a header value (a control character in it) would be refused by every attempt:
  // fail once, before anything is asked, recorded or sent.
  if (auto checked = http::check_request(request); !checked)
    return fail(providers::transport_error(std::move(checked).error()));

  for (std::uint64_t attempt = 0;; ++attempt) {
    Outcome outcome = upload(config, request, audio_ms, stop);
    if (outcome || !outcome.error().is_retryable() || attempt + 1 >= kMaxAttempts) return outcome;
    const auto pause = kFirstPause * (std::int64_t{1} << attempt);
    log::warn(kLogTarget, "audio.transcribe.retrying",
              {{"attempt", attempt + 1}, {"delay_ms", static_cast<std::int64_t>(pause.count())}});
    if (!runtime::sleep_for(pause, stop)) return fail(TavikError::cancelled());
  }
}

}  // namespace tavik::audio::transcribe
