#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavik::audio {

// The sample layouts the capture decodes, all little-endian and interleaved. Any other layout is the sound
// server's to convert: the capture asks it for one of these.
enum class SampleFormat : std::uint8_t {
  I16,
  U16,
  I32,
  F32,
};

// "I16", "U16", "I32", "F32": the name messages show.
std::string_view sample_type_name(SampleFormat format);

std::size_t bytes_per_sample(SampleFormat format);

// One sample as 32-bit float on the full scale of 1.0. The signed 16-bit scale is 32767, so -32768 gives
// -1.0000305; the signed 32-bit type is scaled by a power of two, so -2147483648 gives exactly -1.0 (and
// 2147483647 rounds to exactly 1.0). The unsigned type is centred on half its range, so 0 gives -1.0 and
// 65535 gives 1.0.
float sample_from_i16(std::int16_t sample);
float sample_from_u16(std::uint16_t sample);
float sample_from_i32(std::int32_t sample);

// Every whole sample of `bytes` as 32-bit float, in order. Bytes of a trailing incomplete sample are ignored.
std::vector<float> decode_samples(SampleFormat format, std::span<const std::byte> bytes);
// The same in place of what `samples` held, in its room, which a caller decoding block after block keeps.
void decode_samples(SampleFormat format, std::span<const std::byte> bytes, std::vector<float>& samples);

}  // namespace tavik::audio
