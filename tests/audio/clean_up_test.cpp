#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "audio/transcribe.hpp"

namespace tavik::audio::transcribe {
namespace {

// +peak and -peak, then +-a alternating: the mean is exactly 0 and the RMS is the one asked for.
std::vector<float> shaped(float peak, float rms, std::size_t count = 16000) {
  const double a = std::sqrt((count * double{rms} * rms - 2.0 * peak * peak) / static_cast<double>(count - 2));
  std::vector<float> samples(count);
  samples[0] = peak;
  samples[1] = -peak;
  for (std::size_t i = 2; i < count; ++i) samples[i] = static_cast<float>(i % 2 == 0 ? a : -a);
  return samples;
}

std::vector<float> sine(double hz, double amplitude, std::size_t count = 16000) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
  return samples;
}

double rms_of(const std::vector<float>& samples, std::size_t from) {
  double squares = 0;
  for (std::size_t i = from; i < samples.size(); ++i) squares += double{samples[i]} * samples[i];
  return std::sqrt(squares / static_cast<double>(samples.size() - from));
}

TEST(CleanUp, BringsTheLevelToTheTargetWithinTheGainAndPeakLimits) {
  TranscriberConfig config;
  config.highpass_hz = 0.0f;  // the level step alone
  const struct {
    float peak;
    float rms;
    float gain;  // 1 means the samples are left exactly as they were
  } cases[] = {
      {0.05f, 0.01f, 8.0f},           // 12x would reach the target; the gain stops at 8
      {0.2f, 0.01f, 4.75f},           // the peak may not pass 0.95
      {0.5f, 0.3f, 0.4f},             // loud speech is brought down
      {0.2f, 0.12f / 1.0005f, 1.0f},  // a gain within 0.001 of 1 is not applied
      {0.00008f, 0.00005f, 1.0f},     // near silence keeps its level
  };
  for (const auto& [peak, rms, gain] : cases) {
    const std::vector<float> input = shaped(peak, rms);
    std::vector<float> output = input;
    clean_up(output, config);
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (gain == 1.0f) {
        ASSERT_EQ(output[i], input[i]) << "peak " << peak << " rms " << rms << " sample " << i;
      } else {
        // The RMS is a float sum over the whole utterance: its rounding shows in the fourth digit.
        ASSERT_NEAR(output[i], input[i] * gain, 2e-4 * std::fabs(input[i] * gain))
            << "peak " << peak << " rms " << rms << " sample " << i;
      }
    }
  }
}

TEST(CleanUp, RemovesAConstantOffsetEntirely) {
  std::vector<float> samples(kMinSamples, 0.5f);
  clean_up(samples, TranscriberConfig{});
  for (const float sample : samples) ASSERT_EQ(sample, 0.0f);
}

TEST(CleanUp, HighPassKeepsSpeechFrequenciesAndDampsRumble) {
  TranscriberConfig config;
  config.target_rms = 1.0f;  // with these two the level step leaves the samples alone
  config.max_gain = 1.0f;
  const struct {
    double hz;
    double kept;  // the share of the RMS that passes once the filter has settled
  } cases[] = {{1000, 0.997}, {200, 0.93}, {20, 0.24}};
  for (const auto& [hz, kept] : cases) {
    const std::vector<float> input = sine(hz, 0.5);
    std::vector<float> output = input;
    clean_up(output, config);
    EXPECT_EQ(output[0], 0.0f);
    EXPECT_NEAR(rms_of(output, 8000) / rms_of(input, 8000), kept, 0.02) << hz << " Hz";
  }
}

}  // namespace
}  // namespace tavik::audio::transcribe
