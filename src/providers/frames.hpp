#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.hpp"
#include "providers/provider.hpp"

namespace tavik::providers {

struct ChunkDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
};

struct ChunkChoice {
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
};

// One frame of a streamed answer.
struct ChatCompletionChunk {
  std::vector<ChunkChoice> choices;
  std::optional<ApiUsage> usage;
};

// A frame that carries the provider's error instead of a piece of the answer.
struct StreamErrorFrame {
  std::string message;
};

// Reads the data of one event. Members not named by the frame are ignored; null counts as absent except
// for "choices" and "delta"; a duplicate member anywhere, a wrong type or a count outside 0..4294967295 makes
// the frame unreadable.
json::Read<std::variant<ChatCompletionChunk, StreamErrorFrame>> parse_stream_frame(std::string_view data);

// Reads a models reply: {"data": [{"id", "owned_by", "context_window"}, ...]}, in the reply's order.
json::Read<std::vector<AvailableModel>> parse_model_list(std::string_view body);

}  // namespace tavik::providers
