#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "privacy/masking.hpp"
#include "privacy/privacy.hpp"

namespace tavik::privacy {
namespace {

// Prose and code of the kind a prompt carries, with words that start masking rows but no secret.
const std::string kCleanParagraph =
    "Can you walk me through this function? It reads the token count from the response, checks the password "
    "policy of the account and sends the result to https://api.example.com/v1/report. The secret of a good "
    "review is reading slowly: for (int i = 0; i < n; ++i) total += weights[i] * values[i]; Bearer of bad news, "
    "the build on skylake-ax failed again because ghost_handler was renamed. ";

const std::string kSecretParagraph =
    "export GROQ_API_KEY=gsk_aB3xY7aB3xY7aB3xY7aB3xY7aB3x\n"
    "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N' \\\n"
    "  https://deploy:Tr0ub4dor3x@staging.example.com/status\n"
    "password = 'hunter2hunter2' # AKIAIOSFODNN7EXAMPLE\n";

std::string text_of(std::size_t size, bool with_secrets) {
  std::string out;
  while (out.size() < size) {
    out += kCleanParagraph;
    if (with_secrets) out += kSecretParagraph;
  }
  out.resize(size);
  return out;
}

void BM_RedactCleanPrompt(benchmark::State& state) {
  const std::string prompt = text_of(4000, false);
  std::vector<std::string> names;
  (void)redact_secrets(true, prompt, names);  // the table is built once, outside the measurement
  for (auto _ : state) {
    names.clear();
    benchmark::DoNotOptimize(redact_secrets(true, prompt, names));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_RedactCleanPrompt)->Unit(benchmark::kMicrosecond);

void BM_RedactMixedMegabyte(benchmark::State& state) {
  const std::string text = text_of(1024 * 1024, true);
  std::vector<std::string> names;
  (void)redact_secrets(true, text, names);
  for (auto _ : state) {
    names.clear();
    benchmark::DoNotOptimize(redact_secrets(true, text, names));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactMixedMegabyte)->Unit(benchmark::kMillisecond);

Settings settings_for(ProviderId provider, bool cloud_ai) {
  Settings settings;
  settings.providers.active = provider;
  settings.privacy.cloud_ai_enabled = cloud_ai;
  return settings;
}

void BM_GateCloudProvider(benchmark::State& state) {
  const PrivacyState privacy;
  const Settings settings = settings_for(ProviderId::Groq, true);
  for (auto _ : state) benchmark::DoNotOptimize(gate(privacy, settings));
}
BENCHMARK(BM_GateCloudProvider);

// Cloud AI off with a local server: the base URL is parsed on every call.
void BM_GateLocalProviderCloudOff(benchmark::State& state) {
  const PrivacyState privacy;
  const Settings settings = settings_for(ProviderId::OpenAiCompatible, false);
  for (auto _ : state) benchmark::DoNotOptimize(gate(privacy, settings));
}
BENCHMARK(BM_GateLocalProviderCloudOff);

void BM_StatusLocalProvider(benchmark::State& state) {
  PrivacyState privacy;
  privacy.pause_for(600);
  const Settings settings = settings_for(ProviderId::OpenAiCompatible, true);
  for (auto _ : state) benchmark::DoNotOptimize(status(privacy, settings, false));
}
BENCHMARK(BM_StatusLocalProvider);

void BM_StatusCloudProvider(benchmark::State& state) {
  const PrivacyState privacy;
  const Settings settings = settings_for(ProviderId::Groq, true);
  for (auto _ : state) benchmark::DoNotOptimize(status(privacy, settings, false));
}
BENCHMARK(BM_StatusCloudProvider);

// A pause running: the status writes its end as a timestamp.
void BM_StatusPausedCloudProvider(benchmark::State& state) {
  PrivacyState privacy;
  privacy.pause_for(600);
  const Settings settings;
  for (auto _ : state) benchmark::DoNotOptimize(status(privacy, settings, false));
}
BENCHMARK(BM_StatusPausedCloudProvider);

// The first question after the base URL changed: libcurl parses it.
void BM_IsLocalBaseUrlChanged(benchmark::State& state) {
  const std::array<std::string, 2> urls{"http://localhost:11434/v1", "https://llm.example.com/v1"};
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(is_local_base_url(urls[next++ % 2]));
}
BENCHMARK(BM_IsLocalBaseUrlChanged);

}  // namespace
}  // namespace tavik::privacy
