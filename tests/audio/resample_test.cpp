#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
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

TEST(MixToMono, MixesOnlyTheChannelsThatCarrySignal) {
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
    const std::vector<float> mono = mix_to_mono(c.samples, c.channels);
    ASSERT_EQ(mono.size(), c.expected.size());
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.expected[i]) << i;
  }
}

// `seconds` of a sine of `hz` at `dbfs` (its peak against full scale), the same on every channel.
std::vector<float> sine(double hz, double dbfs, std::uint32_t rate, std::uint16_t channels, double seconds) {
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples;
  samples.reserve(frames * channels);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const auto value =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
    for (std::uint16_t channel = 0; channel < channels; ++channel) samples.push_back(value);
  }
  return samples;
}

// Everything `input` becomes, handed over in pieces of these many frames in turn, as a capture does.
std::vector<float> convert_in_pieces(std::span<const float> input, std::uint16_t channels, std::uint32_t rate,
                                     const std::vector<std::size_t>& frames) {
  auto converter = Converter::create(channels, rate);
  EXPECT_TRUE(converter) << converter.error();
  if (!converter) return {};
  std::vector<float> out;
  for (std::size_t at = 0, piece = 0; at < input.size(); ++piece) {
    const std::size_t count = std::min(frames[piece % frames.size()] * channels, input.size() - at);
    converter->convert(input.subspan(at, count), out);
    at += count;
  }
  return out;
}

// The level of a sine in dBFS (its peak), from its RMS past the filter's first moments.
double level_dbfs(const std::vector<float>& samples) {
  const std::size_t from = kTargetRate / 10;
  double squares = 0;
  for (std::size_t i = from; i < samples.size(); ++i) squares += double{samples[i]} * samples[i];
  const double rms = std::sqrt(squares / static_cast<double>(samples.size() - from));
  return 20.0 * std::log10(rms * std::numbers::sqrt2 + 1e-12);
}

TEST(Converter, AliasOfWhatLiesAbove8kHzStaysOutOfTheSpeechBandWhileSpeechPassesAtItsLevel) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double hz;
    bool passes;  // within 0.5 dB of its -20 dBFS; otherwise below -60 dBFS
  };
  const Case cases[] = {
      {48000, 2, 12000, false},  // kept every third sample, it would come back at 4 kHz at full strength
      {48000, 2, 1000, true},   {48000, 1, 9000, false},  {48000, 1, 15000, false},
      {44100, 2, 12000, false}, {44100, 2, 1000, true},   {96000, 6, 30000, false},
      {96000, 6, 3000, true},   {22050, 1, 10000, false}, {8000, 1, 1000, true},  // going up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz in " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                 " channels");
    const std::vector<float> input = sine(c.hz, -20.0, c.rate, c.channels, 1.0);
    const std::vector<float> out = convert_in_pieces(input, c.channels, c.rate, {c.rate / 100});
    ASSERT_GT(out.size(), kTargetRate * 9 / 10);
    if (c.passes)
      EXPECT_NEAR(level_dbfs(out), -20.0, 0.5);
    else
      EXPECT_LT(level_dbfs(out), -60.0);
  }
}

TEST(Converter, AnyRateBecomesA16kHzSignalOnTimeWhateverPiecesItArrivesIn) {
  const std::vector<std::size_t> odd_pieces = {1, 7, 333, 4097, 2, 1000, 3};
  for (const std::uint32_t rate : {8000U, 11025U, 16000U, 22050U, 32000U, 44100U, 48000U, 96000U}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    // Two seconds of 440 Hz at -6 dBFS on two channels.
    const std::vector<float> input = sine(440, -6.0, rate, 2, 2.0);
    const std::vector<float> out = convert_in_pieces(input, 2, rate, {rate / 100});
    EXPECT_EQ(out, convert_in_pieces(input, 2, rate, odd_pieces)) << "the pieces do not change the result";

    // Nothing is lost at the joins: the output falls short of two seconds only by the filter's few ms.
    ASSERT_LE(out.size(), 2 * kTargetRate);
    EXPECT_GE(out.size(), 2 * kTargetRate - kTargetRate / 100);
    // And every sample is the same sine at its own instant: no drift, no gap, no delay.
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    for (std::size_t i = kTargetRate / 100; i < out.size(); ++i) {
      const double expected = amplitude * std::sin(2.0 * std::numbers::pi * 440 * static_cast<double>(i) / kTargetRate);
      ASSERT_NEAR(out[i], expected, 1e-4) << i;
    }
  }
}

TEST(Converter, SixteenKilohertzPassesUnchangedAndNoRateIsRefused) {
  auto same = Converter::create(2, kTargetRate);
  ASSERT_TRUE(same) << same.error();
  std::vector<float> out;
  same->convert(std::vector<float>{0.25F, 0.0F, -0.5F, 0.0F, 0.125F}, out);
  EXPECT_EQ(out, (std::vector<float>{0.25F, -0.5F}));

  const auto none = Converter::create(2, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "a sample rate of 0 Hz cannot be converted");
}

}  // namespace
}  // namespace tavik::audio::resample
