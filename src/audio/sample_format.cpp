/*
 * Turns raw sample bytes into 32-bit floats. decode_samples derives the sample count from the
 * format's width, then each sample is assembled from its bytes and, for the integer formats,
 * scaled by the conversion for its type. Nothing here keeps state between calls.
 */
#include "audio/sample_format.hpp"

#include <bit>

namespace tavik::audio {
namespace {

std::uint32_t byte_at(std::span<const std::byte> bytes, std::size_t index) {
  return std::to_integer<std::uint32_t>(bytes[index]);
}

std::uint32_t little_endian(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // Shifting by position makes the result independent of the machine's own byte order: the bytes
  // 34 12 give 0x1234.
  for (std::size_t i = 0; i < width; ++i) value |= byte_at(bytes, at + i) << (8 * i);
  return value;
}

float decode_one(SampleFormat format, std::span<const std::byte> bytes, std::size_t at) {
  switch (format) {
    case SampleFormat::I16:
      // little_endian leaves the upper 16 bits zero, so the sign appears only in the 16-bit signed
      // type: FF FF is 65535 at first and -1 after the casts.
      return sample_from_i16(static_cast<std::int16_t>(static_cast<std::uint16_t>(little_endian(bytes, at, 2))));
    case SampleFormat::U16: return sample_from_u16(static_cast<std::uint16_t>(little_endian(bytes, at, 2)));
    case SampleFormat::I32: return sample_from_i32(static_cast<std::int32_t>(little_endian(bytes, at, 4)));
    // No scaling or clamping: values beyond 1.0, infinities and NaN reach the caller.
    case SampleFormat::F32: return std::bit_cast<float>(little_endian(bytes, at, 4));
  }
  return 0.0F;
}

}  // namespace

std::string_view sample_type_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::F32: return "F32";
  }
  return "unknown";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
  }
  // Must not be zero, because decode_samples divides by it.
  return 1;
}

float sample_from_i16(std::int16_t sample) { return static_cast<float>(sample) / 32767.0F; }

float sample_from_u16(std::uint16_t sample) { return (static_cast<float>(sample) - 32767.5F) / 32767.5F; }

float sample_from_i32(std::int32_t sample) { return static_cast<float>(sample) * 0x1p-31F; }

std::vector<float> decode_samples(SampleFormat format, std::span<const std::byte> bytes) {
  std::vector<float> samples;
  decode_samples(format, bytes, samples);
  return samples;
}

void decode_samples(SampleFormat format, std::span<const std::byte> bytes, std::vector<float>& samples) {
  const std::size_t width = bytes_per_sample(format);
  const std::size_t count = bytes.size() / width;
  samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = decode_one(format, bytes, i * width);
}

}  // namespace tavik::audio
