#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/chat.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "runtime/channel.hpp"

namespace tavik::providers {

// What a provider says about the model it is configured with.
struct ProviderModelInfo {
  std::string model;
  std::optional<std::uint32_t> context_window;
  bool flag_a = false;
  bool flag_b = false;
  ProviderId provider = ProviderId::Mock;
  friend bool operator==(const ProviderModelInfo&, const ProviderModelInfo&) = default;
};

// One model a provider offers.
struct AvailableModel {
  std::string id;
  std::optional<std::string> owned_by;
  std::optional<std::uint32_t> context_window;
  friend bool operator==(const AvailableModel&, const AvailableModel&) = default;
};

// The verdict of a reachability test.
struct ProviderHealth {
  ProviderId provider = ProviderId::Mock;
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  std::string detail;
  std::string model;
  friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::string model;
  float temperature = 0.0f;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

namespace stream_delta {
// A piece of the answer.
struct Content {
  std::string text;
  friend bool operator==(const Content&, const Content&) = default;
};
// A piece of the model's reasoning.
struct Reasoning {
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
}  // namespace stream_delta

// One piece of a streamed answer, as it travels over the turn's channel.
using StreamDelta = std::variant<stream_delta::Content, stream_delta::Reasoning>;
using DeltaSender = runtime::Sender<StreamDelta>;

struct ApiUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  friend bool operator==(const ApiUsage&, const ApiUsage&) = default;
};

// The result of a streamed chat that ran to its end.
struct ChatOutcome {
  std::string text;
  std::optional<std::string> stop_reason;
  std::optional<ApiUsage> usage;
  friend bool operator==(const ChatOutcome&, const ChatOutcome&) = default;
};

// A model provider. A provider is built for one use and holds no mutable state. The three network
// operations block their (task) thread and end early, with kind cancelled, when `stop` fires.
class ChatProvider {
 public:
  virtual ~ChatProvider() = default;

  virtual ProviderId id() const = 0;
  virtual ProviderModelInfo model_info() const = 0;
  virtual bool capability_flag_a() const = 0;
  virtual bool capability_flag_b() const = 0;
  // Never fails: every failure is told in the verdict's detail.
  virtual ProviderHealth health_check(std::stop_token stop) const = 0;
  virtual Result<std::vector<AvailableModel>> list_models(std::stop_token stop) const = 0;
  // Sends every piece on `sender` as it arrives, waiting for room; `sender` is released when the call ends,
  // whatever the outcome.
  virtual Result<ChatOutcome> stream_chat(ChatRequest request, DeltaSender sender, std::stop_token stop) const = 0;
  // The API key the requests carry, if any, so that callers can keep it out of what the provider says back.
  virtual std::optional<std::string_view> sent_key() const { return std::nullopt; }
};

}  // namespace tavik::providers
