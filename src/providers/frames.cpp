/*
 * Decodes the JSON a chat-completions server sends: the events of a streamed answer and the reply
 * that lists models. Each reader checks the shape of its own value and passes the first failure up
 * through TAVIK_TRY, so a caller gets either a complete structure or one error, never a
 * half-filled one. An error object inside a stream is not a read failure; it comes back as its own
 * variant alternative so that the caller can end the answer with the provider's words.
 */
#include "providers/frames.hpp"

#include "core/text.hpp"
#include "providers/failures.hpp"

namespace tavik::providers {
namespace {

using json::Read;
using json::Value;

// Missing and null both give an empty optional; any other non-string fails the read, and with it
// the whole frame or list.
Read<std::optional<std::string>> optional_string(const Value& object, std::string_view key) {
  return json::read_optional(object.find(key), json::read_string);
}

Read<std::optional<std::uint32_t>> optional_u32(const Value& object, std::string_view key) {
  return json::read_optional(object.find(key), json::read_u32);
}

// A member that may be missing but, when present, must be an object (null included in "not an object").
Read<const Value*> object_member(const Value& object, std::string_view key, std::string_view expected) {
  const Value* member = object.find(key);
  if (member == nullptr) return nullptr;
  // Null is refused here, unlike in the optional readers above, so "delta": null makes the frame
  // unreadable.
  if (!member->is_object()) return json::fail(json::invalid_type(*member, expected));
  return member;
}

Read<ApiUsage> read_usage(const Value& value) {
  if (!value.is_object()) return json::fail(json::invalid_type(value, "struct ApiUsage"));
  ApiUsage usage;
  usage.prompt_tokens = TAVIK_TRY(optional_u32(value, "prompt_tokens"));
  usage.completion_tokens = TAVIK_TRY(optional_u32(value, "completion_tokens"));
  usage.total_tokens = TAVIK_TRY(optional_u32(value, "total_tokens"));
  return usage;
}

Read<ChunkChoice> read_choice(const Value& value) {
  if (!value.is_object()) return json::fail(json::invalid_type(value, "struct ChunkChoice"));
  ChunkChoice choice;
  // Without a "delta" the three texts stay absent, but the choice still counts and may carry a
  // finish_reason.
  if (const Value* delta = TAVIK_TRY(object_member(value, "delta", "struct ChunkDelta"))) {
    choice.delta.content = TAVIK_TRY(optional_string(*delta, "content"));
    choice.delta.reasoning_content = TAVIK_TRY(optional_string(*delta, "reasoning_content"));
    choice.delta.reasoning = TAVIK_TRY(optional_string(*delta, "reasoning"));
  }
  choice.finish_reason = TAVIK_TRY(optional_string(value, "finish_reason"));
  return choice;
}

// The message of an error carried in the stream: the envelope's words, else a short error text as sent.
std::string stream_error_message(std::string_view data, const Value& error) {
  // The whole frame is passed, not just the error value, because the envelope reader looks up
  // "error" itself.
  if (auto message = error_envelope_message(data)) return std::move(*message);
  if (error.is_string() && !text::is_blank(error.as_string())) return error.as_string();
  // Reached when "error" has no usable words, for example a number or an empty object. Up to 300
  // bytes the raw frame is shown; beyond that a fixed sentence stands in.
  if (data.size() <= 300) return std::string(data);
  return "the response stream carried an error";
}

Read<AvailableModel> read_model(const Value& value) {
  if (!value.is_object()) return json::fail(json::invalid_type(value, "struct ModelEntry"));
  const Value* id = value.find("id");
  // "id" is the one required member of an entry; a single entry without it fails the whole list.
  if (id == nullptr) return json::fail(json::missing_field("id", value));
  AvailableModel model;
  model.id = TAVIK_TRY(json::read_string(*id));
  model.owned_by = TAVIK_TRY(optional_string(value, "owned_by"));
  model.context_window = TAVIK_TRY(optional_u32(value, "context_window"));
  return model;
}

}  // namespace

Read<std::variant<ChatCompletionChunk, StreamErrorFrame>> parse_stream_frame(std::string_view data) {
  const Value frame = TAVIK_TRY(json::parse(data));
  if (!frame.is_object()) return json::fail(json::invalid_type(frame, "struct ChatCompletionChunk"));
  // An error reported inside the stream ends the answer; it must never pass for an empty piece.
  if (const Value* error = frame.find("error"); error != nullptr && !error->is_null())
    return StreamErrorFrame{stream_error_message(data, *error)};
  // Starts with no choices and no usage, so a frame that has only one of the two is still a valid
  // chunk.
  ChatCompletionChunk chunk;
  if (const Value* choices = frame.find("choices")) {
    // Only the first choice is used, but every one must read.
    chunk.choices = TAVIK_TRY(json::read_array(*choices, "a sequence", read_choice));
  }
  chunk.usage = TAVIK_TRY(json::read_optional(frame.find("usage"), read_usage));
  return chunk;
}

Read<std::vector<AvailableModel>> parse_model_list(std::string_view body) {
  const Value list = TAVIK_TRY(json::parse(body));
  if (!list.is_object()) return json::fail(json::invalid_type(list, "struct ModelList"));
  const Value* data = list.find("data");
  // An object without "data" reads as an empty list, not as a failure.
  if (data == nullptr) return std::vector<AvailableModel>();
  return json::read_array(*data, "a sequence", read_model);
}

}  // namespace tavik::providers
