#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

// The JSON forms of the values that the back end pushes to the windows or answers from several commands. The
// pages mirror these member for member: names, order, types and nulls are all part of the interface.
namespace tavik {

inline constexpr std::string_view kTurnEvent = "tavik:turn";
inline constexpr std::string_view kListenEvent = "tavik:listen";

// Writes the member `key` with the provider's wire name ("groq", "xai", "openai_compatible", "mock").
void serialize_field(nlohmann::ordered_json& object, std::string_view key, ProviderId provider);
// "Groq", "Xai", "OpenAiCompatible", "Mock": what a log field holding a provider identifier shows.
std::string_view debug_name(ProviderId provider);

// Token counts a provider reported for one answer; each is absent when the provider did not say.
struct TokenUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

namespace turn_update {

// Sent by the turn task before the request leaves.
struct Started {
  std::string turn_id;
  std::string session_id;
  ProviderId provider = ProviderId::Groq;
  std::string model;
  std::vector<std::string> context_sources;
  std::vector<std::string> redactions;
  std::uint64_t dropped_messages = 0;
  bool question_truncated = false;
  std::uint64_t estimated_prompt_tokens = 0;
  friend bool operator==(const Started&, const Started&) = default;
};

struct Delta {
  std::string turn_id;
  std::string text;
  friend bool operator==(const Delta&, const Delta&) = default;
};

struct Reasoning {
  std::string turn_id;
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

struct Completed {
  std::string turn_id;
  std::string text;
  std::optional<std::string> stop_reason;
  TokenUsage usage;
  // Who gave the answer: after a fall-back to the mock provider, the mock and its model rather than the
  // provider and model that `started` named.
  ProviderId provider = ProviderId::Groq;
  std::string model;
  friend bool operator==(const Completed&, const Completed&) = default;
};

struct Failed {
  std::string turn_id;
  TavikError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};

}  // namespace turn_update

// One event of a turn on "tavik:turn".
using TurnUpdate = std::variant<turn_update::Started, turn_update::Delta, turn_update::Reasoning,
                                turn_update::Completed, turn_update::Failed>;

enum class AudioSource : std::uint8_t { SystemAudio, Microphone };

// "systemAudio", "microphone".
std::string_view wire_name(AudioSource source);
// "SystemAudio", "Microphone": the name log fields and thread names show.
std::string_view log_name(AudioSource source);
// "System audio", "Microphone": the name messages to the user show.
std::string_view user_label(AudioSource source);

// One opened capture device.
struct AudioDevice {
  AudioSource source = AudioSource::Microphone;
  std::string name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// One transcribed utterance.
struct TranscriptLine {
  std::string id;
  AudioSource source = AudioSource::Microphone;
  std::string speaker;
  std::string text;
  bool is_question = false;
  std::uint32_t duration_ms = 0;
  std::string at;
  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

namespace listen_update {

struct Started {
  std::vector<AudioDevice> devices;
  friend bool operator==(const Started&, const Started&) = default;
};

struct SpeechStarted {
  AudioSource source = AudioSource::Microphone;
  friend bool operator==(const SpeechStarted&, const SpeechStarted&) = default;
};

// Written with the line's members flattened into the update.
struct Transcript {
  TranscriptLine line;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

struct Warning {
  std::string message;
  friend bool operator==(const Warning&, const Warning&) = default;
};

struct Stopped {
  std::string reason;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

}  // namespace listen_update

// One event of the listening pipeline on "tavik:listen".
using ListenUpdate = std::variant<listen_update::Started, listen_update::SpeechStarted, listen_update::Transcript,
                                  listen_update::Warning, listen_update::Stopped>;

// The state of listening as the commands answer it.
struct ListeningStatus {
  bool listening = false;
  std::vector<AudioDevice> devices;
  std::vector<AudioSource> enabled_sources;
  bool auto_answer = false;
  friend bool operator==(const ListeningStatus&, const ListeningStatus&) = default;
};

// JSON values, for embedding in larger answers.
nlohmann::ordered_json to_json(const TokenUsage& usage);
nlohmann::ordered_json to_json(const AudioDevice& device);
nlohmann::ordered_json to_json(std::span<const AudioDevice> devices);
nlohmann::ordered_json to_json(const TranscriptLine& line);
nlohmann::ordered_json to_json(const TurnUpdate& update);
// The same, taking the update's texts instead of copying them.
nlohmann::ordered_json to_json(TurnUpdate&& update);
nlohmann::ordered_json to_json(const ListenUpdate& update);
nlohmann::ordered_json to_json(const ListeningStatus& status);

// Compact JSON text. Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes, so
// writing never fails on the value's own data.
std::string serialize(const TurnUpdate& update);
// The same, taking the update's texts: the text of an answer is never held twice while it is written.
std::string serialize(TurnUpdate&& update);
std::string serialize(const ListenUpdate& update);
std::string serialize(const ListeningStatus& status);
std::string serialize(std::span<const AudioDevice> devices);
// Compact JSON text of any JSON value, with the same replacement of bad UTF-8, in a text of exactly its size.
std::string dump_compact(const nlohmann::ordered_json& json);

// Writes the update and sends it on "tavik:turn"; the sink's error when it cannot be delivered. The emitters
// of turn updates ignore that error and go on: the closing update carries the whole answer. The update's
// texts are let go once written, before the sink is given the payload.
Result<void> emit(EventSink& sink, TurnUpdate update);
// The same on "tavik:listen".
Result<void> emit(EventSink& sink, ListenUpdate update);

}  // namespace tavik
