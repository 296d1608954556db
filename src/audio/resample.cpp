#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

namespace tavik::audio::resample {
namespace {

// An energy this far below the loudest channel's (40 dB) does not count.
constexpr double kActiveFraction = 0.0001;

std::vector<float> mix_down(std::span<const float> samples, std::size_t channels) {
  const std::size_t frames = samples.size() / channels;
  std::vector<double> energies(channels, 0.0);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const double sample = samples[frame * channels + channel];
      energies[channel] += sample * sample;
    }
  }
  double loudest = 0.0;
  // A NaN energy never compares greater, so it is passed over.
  for (const double energy : energies)
    if (energy > loudest) loudest = energy;
  const double threshold = kActiveFraction * loudest;

  std::vector<std::size_t> active;
  for (std::size_t channel = 0; channel < channels; ++channel)
    if (is_active_channel(energies, threshold, channel)) active.push_back(channel);

  std::vector<float> mono(frames, 0.0F);
  if (active.empty()) return mono;
  const auto divisor = static_cast<float>(active.size());
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float* first = samples.data() + frame * channels;
    float sum = 0.0F;
    for (const std::size_t channel : active) sum += first[channel];
    mono[frame] = sum / divisor;
  }
  return mono;
}

std::vector<float> interpolate(std::span<const float> mono, std::uint32_t sample_rate) {
  const double step = static_cast<double>(sample_rate) / static_cast<double>(kTargetRate);
  const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(mono.size()) / step));
  std::vector<float> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * step;
    // i < size / step keeps the index inside; the bound only guards against rounding at the very end.
    const std::size_t index = std::min(static_cast<std::size_t>(position), mono.size() - 1);
    const float a = mono[index];
    const float b = index + 1 < mono.size() ? mono[index + 1] : a;
    const auto fraction = static_cast<float>(position - static_cast<double>(index));
    out.push_back((b - a) * fraction + a);
  }
  return out;
}

}  // namespace

bool is_active_channel(std::span<const double> energies, double threshold, std::size_t channel) {
  if (channel >= energies.size()) return false;
  return energies[channel] > threshold && energies[channel] > 0.0;
}

std::vector<float> to_mono_16k(std::span<const float> samples, std::uint16_t channels, std::uint32_t sample_rate) {
  if (sample_rate == 0) return {};
  if (channels <= 1) {
    if (sample_rate == kTargetRate) return {samples.begin(), samples.end()};
    return interpolate(samples, sample_rate);
  }
  if (samples.size() < channels) return {};
  std::vector<float> mono = mix_down(samples, channels);
  if (sample_rate == kTargetRate) return mono;
  return interpolate(mono, sample_rate);
}

}  // namespace tavik::audio::resample
