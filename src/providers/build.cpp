/*
 * Turns the provider settings into a ready chat provider. The mock is built from its delay alone;
 * the others first get a configuration, with the key read from the key store when one is required,
 * and then an HTTP client made from it. The first step that fails ends the build with its error.
 */
#include "providers/build.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "providers/mock.hpp"
#include "providers/openai.hpp"
#include "secrets/key_store.hpp"

namespace tavik::providers {

Result<OpenAiConfig> openai_config(ProviderId provider, const ProviderSettings& settings, std::string_view service,
                                   std::stop_token stop) {
  const EndpointSettings* endpoint = nullptr;
  bool needs_key = true;
  switch (provider) {
    case ProviderId::Groq: endpoint = &settings.groq; break;
    case ProviderId::Xai: endpoint = &settings.xai; break;
    case ProviderId::OpenAiCompatible:
      endpoint = &settings.openai_compatible;
      needs_key = settings.openai_compatible.requires_api_key;
      break;
    // Returning here means that `endpoint` is set for each of the other enumerators when it is
    // read below.
    case ProviderId::Mock: return fail(TavikError::internal("the mock provider has no endpoint"));
  }
  OpenAiConfig config;
  config.provider = provider;
  config.requires_api_key = needs_key;
  // The key store is read only when a key is required; otherwise `api_key` keeps its default. A
  // failed read returns its error from this function.
  if (needs_key) config.api_key = TAVIK_TRY(secrets::read_key(service, provider, std::move(stop)));
  config.base_url = endpoint->base_url;
  config.model = endpoint->model;
  config.token_limit_key = provider == ProviderId::Groq ? "max_completion_tokens" : "max_tokens";
  config.sends_stream_options = provider != ProviderId::OpenAiCompatible;
  config.request_timeout_seconds = endpoint->request_timeout_seconds;
  return config;
}

Result<std::unique_ptr<ChatProvider>> build_provider(ProviderId provider, const ProviderSettings& settings,
                                                     std::string_view service, std::stop_token stop) {
  if (provider == ProviderId::Mock) {
    // The setting is unsigned 64-bit and the duration signed, so a value such as 2^63 is capped at
    // 2^63 - 1 instead of turning negative in the cast.
    const auto delay_ms = std::min<std::uint64_t>(settings.mock.token_delay_ms, INT64_MAX);
    return std::make_unique<MockProvider>(std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms)));
  }
  OpenAiConfig config = TAVIK_TRY(openai_config(provider, settings, service, std::move(stop)));
  // The client is built while `config` is still whole; the last line moves it into the provider.
  auto client = provider_client(config);
  if (!client) return fail(TavikError::internal("could not build HTTP client: " + client.error().description));
  return std::make_unique<OpenAiProvider>(std::move(config), std::move(*client));
}

}  // namespace tavik::providers
