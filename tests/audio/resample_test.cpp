#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resample.hpp"

namespace tavik::audio::resample {
namespace {

TEST(ActiveChannel, CountsOnlyEnergiesStrictlyAboveTheThresholdAndZero) {
  struct Case {
    std::vector<double> energies;
    double threshold;
    std::size_t channel;
    bool active;
  };
  const std::vector<Case> cases = {
      {{1.0, 0.00005}, 0.0001, 0, true},
      {{1.0, 0.00005}, 0.0001, 1, false},
      {{1.0, 0.0001}, 0.0001, 1, false},  // exactly at the threshold
      {{1.0, 0.00010001}, 0.0001, 1, true},
      {{0.0, 0.0}, 0.0, 0, false},  // silence is never active, even against a zero threshold
      {{std::numeric_limits<double>::quiet_NaN(), 1.0}, 0.0001, 0, false},
      {{1.0}, 0.0001, 3, false},  // no such channel
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_active_channel(c.energies, c.threshold, c.channel), c.active)
        << "channel " << c.channel << " of " << c.energies.size() << " against " << c.threshold;
}

TEST(ToMono16k, MixesOnlyTheChannelsThatCarrySignal) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float faint = std::sqrt(0.00005F) / 2.0F;  // energy over two frames below 1/10,000 of 2.0
  struct Case {
    std::string name;
    std::uint16_t channels;
    std::vector<float> samples;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"a silent channel does not halve the other", 2, {0.0F, 0.5F, 0.0F, -0.25F}, {0.5F, -0.25F}},
      {"a channel 40 dB down is left out", 2, {1.0F, faint, -1.0F, faint}, {1.0F, -1.0F}},
      {"active channels are averaged", 3, {0.5F, 0.25F, 0.0F, -0.5F, -0.25F, 0.0F}, {0.375F, -0.375F}},
      {"all silent gives zeros", 2, {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F}},
      {"a channel with NaN is passed over", 2, {nan, 0.5F, 0.0F, 0.25F}, {0.5F, 0.25F}},
      // Counted, the seventh sample would make channel 0 the loudest and mute channel 1.
      {"a trailing incomplete frame is ignored", 2, {0.0F, 0.5F, 0.0F, 0.5F, 0.0F, 0.5F, 100.0F}, {0.5F, 0.5F, 0.5F}},
      {"fewer samples than channels", 2, {0.5F}, {}},
      {"mono passes through", 1, {0.1F, -0.2F, 0.3F}, {0.1F, -0.2F, 0.3F}},
      {"no channel count is taken as mono", 0, {0.1F, -0.2F}, {0.1F, -0.2F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> mono = to_mono_16k(c.samples, c.channels, kTargetRate);
    ASSERT_EQ(mono.size(), c.expected.size());
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.expected[i]) << i;
  }
}

std::vector<float> ramp(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i);
  return values;
}

TEST(ToMono16k, InterpolatesEachBufferOnItsOwn) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  const std::vector<Case> cases = {
      {8000, 80, 160},   {16000, 160, 160}, {44100, 441, 160}, {44100, 448, 162},
      {48000, 480, 160}, {48000, 2, 0},     {0, 480, 0},       {48000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.input) + " samples");
    const std::vector<float> input = ramp(c.input);
    const std::vector<float> out = to_mono_16k(input, 1, c.rate);
    ASSERT_EQ(out.size(), c.output);
    // Linear interpolation of a ramp lands on the ramp, except past its last sample, which is held.
    const double step = static_cast<double>(c.rate) / kTargetRate;
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_FLOAT_EQ(out[i], std::min(static_cast<float>(static_cast<double>(i) * step), input.back())) << i;
  }
}

TEST(ToMono16k, EightKilohertzDoublesWithMidpointsAndHoldsTheLastSample) {
  std::vector<float> input(80);
  for (std::size_t j = 0; j < input.size(); ++j) input[j] = std::sin(static_cast<float>(j) * 0.7F);
  const std::vector<float> out = to_mono_16k(input, 1, 8000);
  ASSERT_EQ(out.size(), 160U);
  for (std::size_t j = 0; j + 1 < input.size(); ++j) {
    EXPECT_EQ(out[2 * j], input[j]) << j;
    EXPECT_NEAR(out[2 * j + 1], (input[j] + input[j + 1]) / 2.0F, 1e-7F) << j;
  }
  EXPECT_EQ(out[158], input[79]);
  EXPECT_EQ(out[159], input[79]);
}

TEST(ToMono16k, FortyEightKilohertzStereoKeepsEveryThirdMixedFrame) {
  std::vector<float> stereo;
  for (std::size_t frame = 0; frame < 480; ++frame) {
    const float value = std::sin(static_cast<float>(frame) * 0.05F);
    stereo.push_back(value);
    stereo.push_back(value / 2.0F);
  }
  const std::vector<float> out = to_mono_16k(stereo, 2, 48000);
  ASSERT_EQ(out.size(), 160U);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], (stereo[6 * i] + stereo[6 * i + 1]) / 2.0F) << i;
}

}  // namespace
}  // namespace tavik::audio::resample
