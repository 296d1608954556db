#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace tavik::audio::transcribe {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// A whole WAV file in memory: the 44-byte header (integer PCM, one channel, 16 kHz, 16 bits), then every
// sample as signed 16-bit little-endian. A sample is clamped to +-1.0 and scaled by 32767 with truncation
// toward zero, so -32768 never occurs; NaN becomes 0. Fails only when the sizes do not fit the header's
// 32-bit fields.
Result<std::string> encode_wav(std::span<const float> samples);

}  // namespace tavik::audio::transcribe
