#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik::audio::resample {

// The one rate the listening pipeline works in after conversion.
inline constexpr std::uint32_t kTargetRate = 16000;

// Whether a channel counts in the mix: its energy is above `threshold` and above zero, both strictly.
// A channel index outside `energies` never counts.
bool is_active_channel(std::span<const double> energies, double threshold, std::size_t channel);

// Turns one buffer of interleaved samples into mono at 16 kHz. Nothing is kept between calls: each buffer is
// converted from its own first sample, so it yields exactly floor(frames / (rate / 16000)) samples.
//
// Channels whose energy in this buffer is 40 dB or more below the loudest one's are left out of the mix,
// so a silent channel does not halve the level. Rates are changed by linear interpolation without a filter.
// A trailing incomplete frame is ignored; a rate of 0 or an empty buffer gives an empty result.
std::vector<float> to_mono_16k(std::span<const float> samples, std::uint16_t channels, std::uint32_t sample_rate);

}  // namespace tavik::audio::resample
