#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SpeexResamplerState_;

namespace tavik::audio::resample {

// The one rate the listening pipeline works in after conversion.
inline constexpr std::uint32_t kTargetRate = 16000;

// Whether a channel counts in the mix: its energy is above `threshold` and above zero, both strictly.
// A channel index outside `energies` never counts.
bool is_active_channel(std::span<const double> energies, double threshold, std::size_t channel);

// The whole frames of `samples` (interleaved) mixed to mono; 0 or 1 channels pass through as they are.
// Channels whose energy in these frames is 40 dB or more below the loudest one's are left out of the mix, so
// a silent channel does not halve the level; with no channel left the frames are zeros. A trailing incomplete
// frame is ignored.
std::vector<float> mix_to_mono(std::span<const float> samples, std::uint16_t channels);

namespace detail {

// Room the channel mix works in, kept by the converter from block to block.
struct MixScratch {
  std::vector<double> energies;
  std::vector<std::size_t> active;
  std::vector<float> mono;
};

}  // namespace detail

// One capture's conversion to 16 kHz mono: each stretch of input is mixed to mono on its own, then brought to
// 16 kHz by a windowed-sinc resampler (speexdsp) whose filter history and phase carry over from one stretch to
// the next, so the joins cost nothing and a long run yields rate-exact output. Going down, everything above
// about 7.4 kHz is filtered out before the rate falls, so it cannot fold back into the speech band; going up,
// no images are added above the input's band. At 16 kHz the mono samples pass unchanged.
//
// The filter delays the output by a few milliseconds: the first output sample is the first input instant, and
// the last few milliseconds of input stay inside until more arrives.
class Converter {
 public:
  // Fails only for a rate of 0 or when the filter cannot be made; the text says which.
  static std::expected<Converter, std::string> create(std::uint16_t channels, std::uint32_t sample_rate);

  // Appends to `out` the 16 kHz samples that `samples` (interleaved, whole frames) completes. Once it has
  // converted a block of the largest size it is given, it allocates nothing but what `out` needs to grow.
  void convert(std::span<const float> samples, std::vector<float>& out);
  // The room one `convert` of a block of `frames` frames may ask of `out` beyond what `out` holds (what it
  // appends is no more): reserved ahead for each block, `out` grows once however many blocks follow.
  std::size_t most_output(std::size_t frames) const;

 private:
  struct ResamplerDeleter {
    void operator()(SpeexResamplerState_* state) const;
  };

  Converter(std::uint16_t channels, std::uint32_t sample_rate, std::unique_ptr<SpeexResamplerState_, ResamplerDeleter>);

  std::uint16_t channels_;
  std::uint32_t sample_rate_;
  std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> resampler_;  // none at 16 kHz
  detail::MixScratch scratch_;
};

}  // namespace tavik::audio::resample
