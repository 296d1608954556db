#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "http/client.hpp"
#include "providers/provider.hpp"

namespace tavik::providers {

// A provider's configuration, read from the settings and the key store (everything but its HTTP client).
struct OpenAiConfig {
  ProviderId provider = ProviderId::Groq;
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  bool requires_api_key = true;
  std::string token_limit_key;  // the body key of the output budget
  bool sends_stream_options = false;
  std::uint64_t request_timeout_seconds = 120;
  // Fixed limits of the two short requests, each in place of the overall time-out.
  std::chrono::milliseconds model_list_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds health_check_timeout = std::chrono::seconds(10);
};

// Beyond this many frames that do not read, a stream counts as unreadable.
inline constexpr std::size_t FRAME_UNPARSABLE_LIMIT = 20;
// The longest line of a streamed answer, and the largest model list, that are read; beyond them a provider
// is sending something no real answer needs, and reading on would only grow memory.
inline constexpr std::size_t kStreamLineLimit = std::size_t{8} << 20;
inline constexpr std::size_t kModelListLimit = std::size_t{16} << 20;
inline constexpr std::string_view kUserAgent = "Tavik/0.1.0";
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The base URL without its trailing slashes, "/", then the path.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// Where a request to `base_url` goes, as the transmission log shows it: the host and port, without scheme or
// path.
std::string destination_host(std::string_view base_url);

// The client every request of a provider goes through: the endpoint's overall time-out, 10 seconds to
// connect, the user agent "Tavik/0.1.0".
http::Expected<std::shared_ptr<const http::Client>> provider_client(const OpenAiConfig& config);

// Speaks the chat-completions protocol to Groq, xAI or any compatible server.
class OpenAiProvider final : public ChatProvider {
 public:
  OpenAiProvider(OpenAiConfig config, std::shared_ptr<const http::Client> client);

  ProviderId id() const override { return config_.provider; }
  ProviderModelInfo model_info() const override;
  bool capability_flag_a() const override { return false; }
  bool capability_flag_b() const override { return false; }
  ProviderHealth health_check(std::stop_token stop) const override;
  Result<std::vector<AvailableModel>> list_models(std::stop_token stop) const override;
  Result<ChatOutcome> stream_chat(ChatRequest request, DeltaSender sender, std::stop_token stop) const override;
  std::optional<std::string_view> sent_key() const override {
    if (!config_.api_key) return std::nullopt;
    return *config_.api_key;
  }

  // Fails with provider_unconfigured when a key is required and absent; nothing is sent before this check.
  Result<void> require_api_key() const;
  // Whether a chat request could leave at all: the key as above, a key a header can carry and an endpoint
  // URL the client accepts. What fails here is never sent, so it is never recorded as sent either.
  Result<void> ready_to_chat() const;

  const OpenAiConfig& config() const { return config_; }

 private:
  http::Request models_request(std::chrono::milliseconds timeout) const;
  // The chat request without its body.
  http::Request chat_request() const;
  void add_authorization(http::Request& request) const;

  OpenAiConfig config_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace tavik::providers
