#pragma once

#include <optional>
#include <span>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "providers/provider.hpp"
#include "state/state.hpp"

// The settings window's two questions about a provider: which models it offers, and whether it answers.
// Each call builds a fresh provider from a settings copy taken at its start, drives one operation and
// releases it; nothing is stored, recorded or emitted. Both pass the privacy gate first, judged for the
// provider that would be contacted, and send nothing when it refuses.
namespace tavik::agent {

// The body of `list_models`, run as its own task. `provider` is the already-read argument (absent: the
// active provider). Answers [{"id":…,"ownedBy":…|null,"contextWindow":…|null}, …] in the provider's order.
// Fails with the gate's privacy_blocked error, with the error of building the provider, or with the list's
// own error (provider_unconfigured without a key, network, provider_failed). Ends within 15 seconds.
Result<nlohmann::ordered_json> list_models(const AppState& state, std::optional<ProviderId> provider,
                                           std::stop_token stop = {});

// The body of `test_provider`, run as its own task. Answers the verdict
// {"provider":…,"reachable":…,"latencyMs":…|null,"detail":…,"model":…}; a refusal of the privacy gate is a
// verdict too (not reachable, the gate's message as detail). Fails only when the provider cannot be built.
// Ends within 10 seconds.
Result<nlohmann::ordered_json> test_provider(const AppState& state, std::optional<ProviderId> provider,
                                             std::stop_token stop = {});

nlohmann::ordered_json to_json(std::span<const providers::AvailableModel> models);
nlohmann::ordered_json to_json(const providers::ProviderHealth& health);

}  // namespace tavik::agent
