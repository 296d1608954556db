#pragma once

// Drives a provider's streamed chat on a task thread while the test plays the receiving end.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "providers/openai.hpp"
#include "support/loopback_server.hpp"

namespace tavik::providers::testing {

// An OpenAI-compatible provider in the given form, aimed at `base_url`, with its own client.
inline OpenAiProvider provider_for(std::string base_url, ProviderId id = ProviderId::Groq,
                                   std::optional<std::string> key = "test-key", std::uint64_t timeout_seconds = 10) {
  OpenAiConfig config{
      .provider = id,
      .base_url = std::move(base_url),
      .model = "test-model",
      .api_key = std::move(key),
      .requires_api_key = id != ProviderId::OpenAiCompatible,
      .token_limit_key = id == ProviderId::Groq ? "max_completion_tokens" : "max_tokens",
      .sends_stream_options = id != ProviderId::OpenAiCompatible,
      .request_timeout_seconds = timeout_seconds,
  };
  auto client = provider_client(config);
  return OpenAiProvider(std::move(config), std::move(*client));
}

inline ChatRequest short_request() {
  return ChatRequest{.messages = {{Role::System, "Be brief."}, {Role::User, "Hi"}},
                     .model = "test-model",
                     .temperature = 0.4f,
                     .max_tokens = 64};
}

struct Streamed {
  Result<ChatOutcome> outcome;
  std::vector<StreamDelta> deltas;

  std::string contents() const {
    std::string text;
    for (const auto& delta : deltas)
      if (const auto* content = std::get_if<stream_delta::Content>(&delta)) text += content->text;
    return text;
  }
};

// Runs the whole call; every wait is bounded by the provider's own time-outs and the test's time limit.
inline Streamed stream(const ChatProvider& provider, ChatRequest request = short_request(),
                       std::size_t capacity = 256) {
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(capacity);
  auto outcome =
      std::async(std::launch::async, [&provider, request = std::move(request), tx = std::move(sender)]() mutable {
        return provider.stream_chat(std::move(request), std::move(tx), {});
      });
  std::vector<StreamDelta> deltas;
  while (auto delta = receiver.receive()) deltas.push_back(std::move(*delta));
  return Streamed{outcome.get(), std::move(deltas)};
}

// "data: <json>\n\n" for a content piece.
inline std::string content_event(std::string_view text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(text) + "\"}}]}\n\n";
}

}  // namespace tavik::providers::testing
