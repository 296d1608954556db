#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/resample.hpp"
#include "audio/sample_format.hpp"
#include "audio/segmenter.hpp"

namespace tavik::audio {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kSeconds = 60;
// The capture hands over 10 ms of input at a time.
constexpr std::size_t kBlockFrames = kRate / 100;

// A minute of a call as the sound server delivers it: `rate` stereo, signed 16-bit little-endian; two
// seconds of voiced sound, then a second of room noise, over and over, so every state of the segmenter is
// visited.
std::vector<std::byte> call_audio(std::uint32_t rate = kRate) {
  std::vector<std::byte> bytes;
  bytes.reserve(kSeconds * rate * kChannels * 2);
  std::uint32_t noise = 12345;
  for (std::size_t frame = 0; frame < kSeconds * rate; ++frame) {
    const double t = static_cast<double>(frame) / rate;
    const bool voiced = static_cast<std::size_t>(t) % 3 != 2;
    noise = noise * 1664525U + 1013904223U;
    const double hiss = (static_cast<double>(noise >> 16) / 65535.0 - 0.5) * 0.004;
    const double voice = voiced ? 0.2 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) : 0;
    for (std::uint16_t channel = 0; channel < kChannels; ++channel) {
      const auto sample = static_cast<std::int16_t>(std::lround((voice * (channel == 0 ? 1.0 : 0.7) + hiss) * 32767));
      const auto bits = static_cast<std::uint16_t>(sample);
      bytes.push_back(static_cast<std::byte>(bits & 0xFF));
      bytes.push_back(static_cast<std::byte>(bits >> 8));
    }
  }
  return bytes;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Decoding, conversion to 16 kHz mono and segmentation of one source, block by block as in a listening run.
void BM_ListenOneSource48kStereo(benchmark::State& state) {
  const std::vector<std::byte> audio = call_audio();
  const std::size_t block_bytes = kBlockFrames * kChannels * 2;
  std::size_t utterances = 0;
  const double cpu_before = thread_cpu_seconds();
  for (auto _ : state) {
    Segmenter segmenter{SegmenterConfig{}};
    auto converter = resample::Converter::create(kChannels, kRate);
    std::vector<float> mono;
    for (std::size_t at = 0; at + block_bytes <= audio.size(); at += block_bytes) {
      const std::vector<float> samples = decode_samples(SampleFormat::I16, std::span(audio).subspan(at, block_bytes));
      mono.clear();
      converter->convert(samples, mono);
      for (const auto& event : segmenter.push(mono)) utterances += std::holds_alternative<Utterance>(event);
    }
    benchmark::DoNotOptimize(segmenter.finish());
  }
  const double cpu_seconds = thread_cpu_seconds() - cpu_before;
  benchmark::DoNotOptimize(utterances);
  // Seconds of audio per second of CPU time: how many sources one core could keep up with.
  state.counters["x_real_time"] = static_cast<double>(kSeconds * state.iterations()) / cpu_seconds;
  state.SetLabel("goal: x_real_time >= 100");
}
BENCHMARK(BM_ListenOneSource48kStereo)->Unit(benchmark::kMillisecond);

// The conversion of one source to 16 kHz mono (channel mix and resampling filter), 10 ms at a time as the
// capture does it, at the device rate given. Figures: `of_audio`, its CPU time as a fraction of the audio's
// duration; `x_decode`, its CPU time against decoding the same bytes to float, the anchor measured in the
// same run (so the figure holds on a slower or busier machine).
void BM_ConvertOneSourceStereo(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::byte> audio = call_audio(rate);
  const std::size_t block_bytes = rate / 100 * kChannels * 2;
  std::vector<std::vector<float>> blocks;
  for (std::size_t at = 0; at + block_bytes <= audio.size(); at += block_bytes)
    blocks.push_back(decode_samples(SampleFormat::I16, std::span(audio).subspan(at, block_bytes)));

  double convert_seconds = 0;
  double decode_seconds = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    const double started = thread_cpu_seconds();
    auto converter = resample::Converter::create(kChannels, rate);
    std::vector<float> mono;
    for (const std::vector<float>& block : blocks) {
      mono.clear();
      converter->convert(block, mono);
      produced += mono.size();
    }
    const double converted = thread_cpu_seconds();
    for (std::size_t at = 0; at + block_bytes <= audio.size(); at += block_bytes)
      benchmark::DoNotOptimize(decode_samples(SampleFormat::I16, std::span(audio).subspan(at, block_bytes)));
    decode_seconds += thread_cpu_seconds() - converted;
    convert_seconds += converted - started;
  }
  benchmark::DoNotOptimize(produced);
  state.counters["of_audio"] = convert_seconds / static_cast<double>(kSeconds * state.iterations());
  state.counters["x_decode"] = convert_seconds / decode_seconds;
  state.SetLabel("goal: of_audio <= 0.01 (a hundredth of real time)");
}
BENCHMARK(BM_ConvertOneSourceStereo)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::audio
