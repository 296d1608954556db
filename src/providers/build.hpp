#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "providers/openai.hpp"
#include "providers/provider.hpp"

namespace tavik::providers {

// The configuration of groq, xai or openai_compatible. The key is looked up (store, then environment) only
// when the provider needs one; a missing key is not a failure here (the provider's first operation reports
// it). Each call looks the key up again; `stop` ends a look-up that the keyring holds.
Result<OpenAiConfig> openai_config(ProviderId provider, const ProviderSettings& settings, std::string_view service,
                                   std::stop_token stop = {});

// A fresh provider for one use, made from the current settings: the mock with its pace, or a network
// provider with its key (looked up in the credential store, then the environment) and its own HTTP client.
// A missing key is not a failure here.
Result<std::unique_ptr<ChatProvider>> build_provider(ProviderId provider, const ProviderSettings& settings,
                                                     std::string_view service, std::stop_token stop = {});

}  // namespace tavik::providers
