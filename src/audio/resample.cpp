#include "audio/resample.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tavik::audio::resample {
namespace {

// An energy this far below the loudest channel's (40 dB) does not count.
constexpr double kActiveFraction = 0.0001;

// Flat to 7 kHz within 0.2 dB, and more than 100 dB down from 8 kHz on at the usual device rates; the cost is
// a small fraction of a per cent of a core per source (bench_audio's BM_ConvertOneSourceStereo).
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;

// Input handed to the resampler at once: its counts are 32-bit.
constexpr std::size_t kMaxStretch = std::size_t{1} << 24;

// The resampler's phase can add one sample beyond the ratio; a few more cost nothing.
constexpr std::size_t kResamplerSlack = 8;

}  // namespace

bool is_active_channel(std::span<const double> energies, double threshold, std::size_t channel) {
  if (channel >= energies.size()) return false;
  return energies[channel] > threshold && energies[channel] > 0.0;
}

namespace {

// The mix of two or more channels, in `scratch.mono`. The scratch keeps its room from call to call, so a run of
// blocks of one size allocates only for the first. Each loop runs over the frames of one channel, a tight loop
// whatever the channel count (about half the instructions of going frame by frame); each sum takes its terms
// in the same order as frame by frame would, so the result is the same to the bit.
void mix_into(std::span<const float> samples, std::uint16_t channels, detail::MixScratch& scratch) {
  const std::size_t frames = samples.size() / channels;
  scratch.energies.assign(channels, 0.0);
  for (std::size_t channel = 0; channel < channels; ++channel) {
    double energy = 0.0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const double sample = samples[frame * channels + channel];
      energy += sample * sample;
    }
    scratch.energies[channel] = energy;
  }
  double loudest = 0.0;
  // A NaN energy never compares greater, so it is passed over.
  for (const double energy : scratch.energies)
    if (energy > loudest) loudest = energy;
  const double threshold = kActiveFraction * loudest;

  scratch.active.clear();
  for (std::size_t channel = 0; channel < channels; ++channel)
    if (is_active_channel(scratch.energies, threshold, channel)) scratch.active.push_back(channel);

  scratch.mono.assign(frames, 0.0F);
  if (scratch.active.empty()) return;
  const std::span<float> mono(scratch.mono);
  for (const std::size_t channel : scratch.active)
    for (std::size_t frame = 0; frame < frames; ++frame) mono[frame] += samples[frame * channels + channel];
  const auto divisor = static_cast<float>(scratch.active.size());
  for (float& sample : mono) sample /= divisor;
}

}  // namespace

std::vector<float> mix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  detail::MixScratch scratch;
  mix_into(samples, channels, scratch);
  return std::move(scratch.mono);
}

void Converter::ResamplerDeleter::operator()(SpeexResamplerState_* state) const { speex_resampler_destroy(state); }

Converter::Converter(std::uint16_t channels, std::uint32_t sample_rate,
                     std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> resampler)
    : channels_(channels), sample_rate_(sample_rate), resampler_(std::move(resampler)) {}

std::expected<Converter, std::string> Converter::create(std::uint16_t channels, std::uint32_t sample_rate) {
  if (sample_rate == 0) return std::unexpected(std::string("a sample rate of 0 Hz cannot be converted"));
  if (sample_rate == kTargetRate) return Converter(channels, sample_rate, nullptr);
  int error = RESAMPLER_ERR_SUCCESS;
  std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> resampler(
      speex_resampler_init(1, sample_rate, kTargetRate, kQuality, &error));
  if (!resampler) {
    return std::unexpected(
        fmt::format("could not convert {} Hz to {} Hz: {}", sample_rate, kTargetRate, speex_resampler_strerror(error)));
  }
  // Starts the output at the first input instant instead of half a filter's length of zeros before it.
  speex_resampler_skip_zeros(resampler.get());
  return Converter(channels, sample_rate, std::move(resampler));
}

std::size_t Converter::most_output(std::size_t frames) const {
  if (!resampler_) return frames;
  return frames * kTargetRate / sample_rate_ + kResamplerSlack;
}

void Converter::convert(std::span<const float> samples, std::vector<float>& out) {
  std::span<const float> mono = samples;
  if (channels_ > 1) {
    mix_into(samples, channels_, scratch_);
    mono = scratch_.mono;
  }
  if (!resampler_) {
    out.insert(out.end(), mono.begin(), mono.end());
    return;
  }
  std::span<const float> rest = mono;
  while (!rest.empty()) {
    const std::size_t stretch = std::min(rest.size(), kMaxStretch);
    const std::size_t room = stretch * kTargetRate / sample_rate_ + kResamplerSlack;
    const std::size_t at = out.size();
    out.resize(at + room);
    auto taken = static_cast<spx_uint32_t>(stretch);
    auto given = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(resampler_.get(), 0, rest.data(), &taken, out.data() + at, &given);
    out.resize(at + given);
    if (taken == 0 && given == 0) break;
    rest = rest.subspan(taken);
  }
}

}  // namespace tavik::audio::resample
