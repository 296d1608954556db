#include "core/settings_json.hpp"

#include <benchmark/benchmark.h>

namespace tavik {
namespace {

// What loading the stored document costs at start-up and what every settings save costs: read the text,
// normalise it, write it again. Target: under 50 µs.
void BM_ReadNormalizeWriteDefaultDocument(benchmark::State& state) {
  const std::string stored = settings_to_json(Settings{});
  for (auto _ : state) {
    auto settings = settings_from_json(stored);
    normalize(*settings);
    std::string written = settings_to_json(*settings);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_ReadNormalizeWriteDefaultDocument)->Unit(benchmark::kMicrosecond);

void BM_ParseDefaultDocument(benchmark::State& state) {
  const std::string stored = settings_to_json(Settings{});
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(stored));
}
BENCHMARK(BM_ParseDefaultDocument)->Unit(benchmark::kMicrosecond);

void BM_NormalizeNonAsciiLanguage(benchmark::State& state) {
  Settings settings;
  settings.listen.language = "\u00a0PT-BR\u00c7\u00a0";
  for (auto _ : state) {
    Settings copy = settings;
    normalize(copy);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_NormalizeNonAsciiLanguage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik
