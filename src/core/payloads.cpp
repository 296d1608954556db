#include "core/payloads.hpp"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "core/overloaded.hpp"
#include "core/settings_json.hpp"

namespace tavik {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> provider_debug_names{"Groq", "Xai", "OpenAiCompatible", "Mock"};

Json optional_count(const std::optional<std::uint32_t>& count) { return count ? Json(*count) : Json(nullptr); }

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// Writes the members of a transcript line into `json`, which may already hold the update's tag.
void put_line_members(Json& json, const TranscriptLine& line) {
  json["id"] = line.id;
  json["source"] = wire_name(line.source);
  json["speaker"] = line.speaker;
  json["text"] = line.text;
  json["isQuestion"] = line.is_question;
  json["durationMs"] = line.duration_ms;
  json["at"] = line.at;
}

// Takes the update, so that its texts move into the payload's writing instead of being copied, and are gone
// before the sink is given the payload.
template <typename Update>
Result<void> emit_on(EventSink& sink, std::string_view event, Update update) {
  std::string payload;
  try {
    payload = serialize(std::move(update));
  } catch (const std::exception& error) {
    return fail(TavikError::serialization_failed(error.what()));
  }
  return sink.emit(event, std::move(payload));
}

// Counts what the JSON writer writes, for a first pass that sizes the text before it is written.
class CharacterCount final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count_; }
  void write_characters(const char*, std::size_t length) override { count_ += length; }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// Appends to a text whose room was made beforehand, so it never grows by doubling.
class AppendTo final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit AppendTo(std::string& text) : text_(text) {}
  void write_character(char c) override { text_.push_back(c); }
  void write_characters(const char* s, std::size_t length) override { text_.append(s, length); }

 private:
  std::string& text_;
};

// From this much text in a value on, its JSON text is counted before it is written.
constexpr std::size_t kCountedWriteBytes = 64 * 1024;

// The bytes of the keys and strings in a value, before escaping.
std::size_t text_bytes(const Json& json) {
  if (json.is_string()) return json.get_ref<const std::string&>().size();
  std::size_t bytes = 0;
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) bytes += key.size() + text_bytes(value);
  } else if (json.is_array()) {
    for (const auto& value : json) bytes += text_bytes(value);
  }
  return bytes;
}

// The library's own writer, which its public dump() aims only at a string that it grows; the escaping and the
// replacement of bad UTF-8 stay the library's, byte for byte.
void write_compact(const Json& json, std::shared_ptr<nlohmann::detail::output_adapter_protocol<char>> out) {
  nlohmann::detail::serializer<Json> writer(std::move(out), ' ', Json::error_handler_t::replace);
  writer.dump(json, false, false, 0);
}

}  // namespace

void serialize_field(Json& object, std::string_view key, ProviderId provider) {
  object[std::string(key)] = wire_name(provider);
}

std::string_view debug_name(ProviderId provider) { return provider_debug_names.at(static_cast<std::size_t>(provider)); }

std::string_view wire_name(AudioSource source) {
  return source == AudioSource::SystemAudio ? "systemAudio" : "microphone";
}

std::string_view log_name(AudioSource source) {
  return source == AudioSource::SystemAudio ? "SystemAudio" : "Microphone";
}

std::string_view user_label(AudioSource source) {
  return source == AudioSource::SystemAudio ? "System audio" : "Microphone";
}

Json to_json(const TokenUsage& usage) {
  Json json = Json::object();
  json["promptTokens"] = optional_count(usage.prompt_tokens);
  json["completionTokens"] = optional_count(usage.completion_tokens);
  json["totalTokens"] = optional_count(usage.total_tokens);
  return json;
}

Json to_json(const AudioDevice& device) {
  Json json = Json::object();
  json["source"] = wire_name(device.source);
  json["name"] = device.name;
  json["sampleRate"] = device.sample_rate;
  json["channels"] = device.channels;
  return json;
}

Json to_json(std::span<const AudioDevice> devices) {
  Json list = Json::array();
  for (const auto& device : devices) list.push_back(to_json(device));
  return list;
}

Json to_json(const TranscriptLine& line) {
  Json json = Json::object();
  put_line_members(json, line);
  return json;
}

Json to_json(const TurnUpdate& update) { return to_json(TurnUpdate(update)); }

Json to_json(TurnUpdate&& update) {
  Json json = Json::object();
  std::visit(Overloaded{
                 [&](turn_update::Started& u) {
                   json["type"] = "started";
                   json["turnId"] = u.turn_id;
                   json["sessionId"] = u.session_id;
                   serialize_field(json, "provider", u.provider);
                   json["model"] = u.model;
                   json["contextSources"] = text_list(u.context_sources);
                   json["redactions"] = text_list(u.redactions);
                   json["droppedMessages"] = u.dropped_messages;
                   json["questionTruncated"] = u.question_truncated;
                   json["estimatedPromptTokens"] = u.estimated_prompt_tokens;
                 },
                 [&](turn_update::Delta& u) {
                   json["type"] = "delta";
                   json["turnId"] = u.turn_id;
                   json["text"] = std::move(u.text);
                 },
                 [&](turn_update::Reasoning& u) {
                   json["type"] = "reasoning";
                   json["turnId"] = u.turn_id;
                   json["text"] = std::move(u.text);
                 },
                 [&](turn_update::Completed& u) {
                   json["type"] = "completed";
                   json["turnId"] = u.turn_id;
                   json["text"] = std::move(u.text);
                   json["stopReason"] = u.stop_reason ? Json(*u.stop_reason) : Json(nullptr);
                   json["usage"] = to_json(u.usage);
                   json["provider"] = wire_name(u.provider);
                   json["model"] = u.model;
                 },
                 [&](turn_update::Failed& u) {
                   json["type"] = "failed";
                   json["turnId"] = u.turn_id;
                   json["error"] = u.error.to_json();
                 },
             },
             update);
  return json;
}

Json to_json(const ListenUpdate& update) {
  Json json = Json::object();
  std::visit(Overloaded{
                 [&](const listen_update::Started& u) {
                   json["type"] = "started";
                   json["devices"] = to_json(std::span<const AudioDevice>(u.devices));
                 },
                 [&](const listen_update::SpeechStarted& u) {
                   json["type"] = "speechStarted";
                   json["source"] = wire_name(u.source);
                 },
                 [&](const listen_update::Transcript& u) {
                   json["type"] = "transcript";
                   put_line_members(json, u.line);
                 },
                 [&](const listen_update::Warning& u) {
                   json["type"] = "warning";
                   json["message"] = u.message;
                 },
                 [&](const listen_update::Stopped& u) {
                   json["type"] = "stopped";
                   json["reason"] = u.reason;
                 },
             },
             update);
  return json;
}

Json to_json(const ListeningStatus& status) {
  Json json = Json::object();
  json["listening"] = status.listening;
  json["devices"] = to_json(std::span<const AudioDevice>(status.devices));
  Json sources = Json::array();
  for (const auto source : status.enabled_sources) sources.push_back(wire_name(source));
  json["enabledSources"] = std::move(sources);
  json["autoAnswer"] = status.auto_answer;
  return json;
}

std::string dump_compact(const Json& json) {
  // A value that holds a lot of text (the closing update of a long answer carries all of it) is written twice:
  // once to count, once into a text of exactly that size, since growing by doubling would hold the old and the
  // new buffer at once. A small one is written in one pass; counting would only cost it time.
  if (text_bytes(json) < kCountedWriteBytes) return json.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto count = std::make_shared<CharacterCount>();
  write_compact(json, count);
  std::string text;
  text.reserve(count->count());
  write_compact(json, std::make_shared<AppendTo>(text));
  return text;
}

std::string serialize(const TurnUpdate& update) { return dump_compact(to_json(update)); }
std::string serialize(TurnUpdate&& update) {
  const Json json = to_json(std::move(update));
  return dump_compact(json);
}
std::string serialize(const ListenUpdate& update) { return dump_compact(to_json(update)); }
std::string serialize(const ListeningStatus& status) { return dump_compact(to_json(status)); }
std::string serialize(std::span<const AudioDevice> devices) { return dump_compact(to_json(devices)); }

Result<void> emit(EventSink& sink, TurnUpdate update) { return emit_on(sink, kTurnEvent, std::move(update)); }
Result<void> emit(EventSink& sink, ListenUpdate update) { return emit_on(sink, kListenEvent, std::move(update)); }

}  // namespace tavik
