#pragma once

#include <cstddef>
#include <cstring>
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

// Samples as a sound server would deliver them: 10 ms buffers of 16 kHz mono floats.
inline std::vector<std::vector<std::byte>> as_buffers(const std::vector<float>& samples) {
  constexpr std::size_t kBuffer = 160;
  std::vector<std::vector<std::byte>> buffers;
  for (std::size_t at = 0; at < samples.size(); at += kBuffer) {
    const std::size_t count = samples.size() - at < kBuffer ? samples.size() - at : kBuffer;
    std::vector<std::byte> buffer(count * sizeof(float));
    std::memcpy(buffer.data(), samples.data() + at, buffer.size());
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

// One utterance of speech framed by quiet, in such buffers.
inline std::vector<std::vector<std::byte>> spoken_buffers() { return as_buffers(quiet(20) + speech(40) + quiet(40)); }

}  // namespace tavik::audio::testing
