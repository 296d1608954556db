#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/transcribe.hpp"
#include "audio/wav.hpp"

namespace tavik::audio::transcribe {
namespace {

// The longest utterance the segmenter cuts, 29.7 s: a voiced tone over a little offset and hum, so that every
// step of the clean-up has work to do.
std::vector<float> longest_utterance() {
  std::vector<float> samples(475'200);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    samples[i] = static_cast<float>(0.02 + 0.05 * std::sin(2 * std::numbers::pi * 220 * t) +
                                    0.01 * std::sin(2 * std::numbers::pi * 50 * t));
  }
  return samples;
}

// What each utterance costs before its upload: the clean-up of a working copy and the WAV file. Goal: under
// 1 ms for the longest utterance. The offset's sum, the high-pass and the energy are serial float recurrences
// in sample order (so the result never depends on how the work is split), about 12 cycles a sample between
// them: near 2 ms on a 3 GHz core.
void BM_CleanUpAndEncodeLongestUtterance(benchmark::State& state) {
  const std::vector<float> utterance = longest_utterance();
  const TranscriberConfig config;
  for (auto _ : state) {
    std::vector<float> samples = utterance;
    clean_up(samples, config);
    auto wav = encode_wav(samples);
    benchmark::DoNotOptimize(wav);
  }
  state.SetLabel("goal: under 1 ms");
}
BENCHMARK(BM_CleanUpAndEncodeLongestUtterance)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::audio::transcribe
