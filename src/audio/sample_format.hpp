#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavik::audio {

// The sample layouts the capture accepts from the sound server, all little-endian and interleaved.
enum class SampleFormat : std::uint8_t {
  U8,
  I16,
  U16,
  I24,      // three bytes per sample
  I24In32,  // 24 significant bits in the low three bytes of a 32-bit word; the high byte is ignored
  I32,
  F32,
};

// "U8", "I16", "U16", "I24", "I32", "F32": the name messages show. Both 24-bit layouts are "I24".
std::string_view sample_type_name(SampleFormat format);

std::size_t bytes_per_sample(SampleFormat format);

// One sample as 32-bit float on the full scale of 1.0. The signed 16-bit scale is 32767, so -32768 gives
// -1.0000305; the wide signed types are scaled by a power of two, so their most negative value gives exactly
// -1.0 (2147483647 rounds to exactly 1.0; 8388607 gives 0.99999988). Unsigned types are centred on half
// their range, so 0 gives -1.0 and the largest value 1.0.
float sample_from_u8(std::uint8_t sample);
float sample_from_i16(std::int16_t sample);
float sample_from_u16(std::uint16_t sample);
float sample_from_i24(std::int32_t sample);  // a value from -8388608 to 8388607
float sample_from_i32(std::int32_t sample);

// Every whole sample of `bytes` as 32-bit float, in order. Bytes of a trailing incomplete sample are ignored.
std::vector<float> decode_samples(SampleFormat format, std::span<const std::byte> bytes);

}  // namespace tavik::audio
