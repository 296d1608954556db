#pragma once

#include <cstddef>
#include <vector>

namespace tavik::audio::testing {

inline constexpr std::size_t kFrame = 480;

// `frames` analysis frames of a square wave whose RMS is `level` (0 gives digital silence).
inline std::vector<float> tone(std::size_t frames, float level) {
  std::vector<float> samples(frames * kFrame);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? level : -level;
  return samples;
}

// Loud enough to be speech against the default thresholds, and quiet enough to be room noise.
inline constexpr float kSpeech = 0.1F;
inline constexpr float kQuiet = 0.001F;

inline std::vector<float> speech(std::size_t frames) { return tone(frames, kSpeech); }
inline std::vector<float> quiet(std::size_t frames) { return tone(frames, kQuiet); }

inline std::vector<float> operator+(std::vector<float> first, const std::vector<float>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace tavik::audio::testing
