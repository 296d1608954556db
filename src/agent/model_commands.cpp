/*
 * Answers two questions about a provider with one throwaway provider object per call. Control runs
 * the same way in both: copy the settings, ask the privacy gate, build the provider, run one
 * operation, scrub its text, convert to JSON. They part at a gate refusal, which is an error when
 * listing and an ordinary verdict when testing.
 */
#include "agent/model_commands.hpp"

#include <utility>

#include "core/payloads.hpp"
#include "privacy/privacy.hpp"
#include "privacy/provider_text.hpp"
#include "providers/build.hpp"
#include "providers/mock.hpp"

namespace tavik::agent {
namespace {

// The settings copy a call works on, with `active` naming the provider it acts on, so that the gate judges
// the provider that would be contacted rather than whichever one is active.
Settings settings_for(const AppState& state, std::optional<ProviderId> provider) {
  Settings settings = state.settings_snapshot();
  if (provider) settings.providers.active = *provider;
  return settings;
}

// Reads the settings alone, so a verdict can name a model when the gate refused and no provider
// was built. Mock has no configured model and falls through to the constant below the switch.
std::string configured_model(const ProviderSettings& providers) {
  switch (providers.active) {
    case ProviderId::Groq: return providers.groq.model;
    case ProviderId::Xai: return providers.xai.model;
    case ProviderId::OpenAiCompatible: return providers.openai_compatible.model;
    case ProviderId::Mock: break;
  }
  return std::string(providers::kMockModel);
}

// An absent value becomes JSON null, so the key stays in the object instead of disappearing.
template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(std::span<const providers::AvailableModel> models) {
  // Starting from an array makes an empty list serialise as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const providers::AvailableModel& model : models) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = model.id;
    entry["ownedBy"] = optional_value(model.owned_by);
    entry["contextWindow"] = optional_value(model.context_window);
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json to_json(const providers::ProviderHealth& health) {
  nlohmann::ordered_json verdict = nlohmann::ordered_json::object();
  serialize_field(verdict, "provider", health.provider);
  verdict["reachable"] = health.reachable;
  verdict["latencyMs"] = optional_value(health.latency_ms);
  verdict["detail"] = health.detail;
  verdict["model"] = health.model;
  return verdict;
}

Result<nlohmann::ordered_json> list_models(const AppState& state, std::optional<ProviderId> provider,
                                           std::stop_token stop) {
  const Settings settings = settings_for(state, provider);
  // The gate and the builder read the same copy, so a settings change during the call cannot swap
  // the provider after it was judged.
  TAVIK_TRY_VOID(privacy::gate(state.privacy(), settings));
  const auto built = TAVIK_TRY(
      providers::build_provider(settings.providers.active, settings.providers, state.secrets_service(), stop));
  auto models = built->list_models(std::move(stop));
  // The provider must still be alive here, because it supplies the key to scrub from the error.
  if (!models) return fail(privacy::scrub_provider_error(std::move(models).error(), built->sent_key()));
  return to_json(*models);
}

Result<nlohmann::ordered_json> test_provider(const AppState& state, std::optional<ProviderId> provider,
                                             std::stop_token stop) {
  const Settings settings = settings_for(state, provider);
  // The refusal returns before the provider is built, so the latency is null.
  if (auto open = privacy::gate(state.privacy(), settings); !open) {
    return to_json(providers::ProviderHealth{.provider = settings.providers.active,
                                             .reachable = false,
                                             .latency_ms = std::nullopt,
                                             .detail = open.error().message(),
                                             .model = configured_model(settings.providers)});
  }
  const auto built = TAVIK_TRY(
      providers::build_provider(settings.providers.active, settings.providers, state.secrets_service(), stop));
  providers::ProviderHealth health = built->health_check(std::move(stop));
  // The detail is scrubbed whether or not the provider was reachable.
  health.detail = privacy::scrub_provider_text(std::move(health.detail), built->sent_key());
  return to_json(health);
}

}  // namespace tavik::agent
