#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"

namespace tavik::providers {

inline constexpr std::string_view kMockModel = "tavik-mock-1";
inline constexpr std::string_view kMockOwner = "tavik";
inline constexpr std::uint32_t kMockContextWindow = 128000;

// The offline provider: a canned Markdown answer about the request, streamed word by word at a set pace.
class MockProvider final : public ChatProvider {
 public:
  explicit MockProvider(std::chrono::milliseconds token_delay) : token_delay_(token_delay) {}

  ProviderId id() const override { return ProviderId::Mock; }
  ProviderModelInfo model_info() const override;
  bool capability_flag_a() const override { return false; }
  bool capability_flag_b() const override { return false; }
  ProviderHealth health_check(std::stop_token stop) const override;
  Result<std::vector<AvailableModel>> list_models(std::stop_token stop) const override;
  // Waits `token_delay` before each piece (a stop ends the wait), then sends it.
  Result<ChatOutcome> stream_chat(ChatRequest request, DeltaSender sender, std::stop_token stop) const override;

  std::chrono::milliseconds token_delay() const { return token_delay_; }

 private:
  std::chrono::milliseconds token_delay_;
};

// The canned answer for a request.
std::string mock_answer(const ChatRequest& request);

// Cuts a text into pieces of one word followed by all the white space after it; joined, they give the text.
std::vector<std::string> mock_pieces(std::string_view text);

// Maximal runs of characters that are not Unicode white space.
std::uint32_t count_words(std::string_view text);

}  // namespace tavik::providers
