#include "audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavik::audio::transcribe {
namespace {

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

}  // namespace

Result<std::string> encode_wav(std::span<const float> samples) {
  constexpr std::uint32_t bytes_per_sample = 2;
  constexpr std::uint64_t largest_data = std::numeric_limits<std::uint32_t>::max() - (kWavHeaderBytes - 8);
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * bytes_per_sample;
  if (data_bytes > largest_data)
    return fail(TavikError::internal("could not finalize audio: the audio is too long for a WAV file"));

  std::string wav;
  wav.reserve(kWavHeaderBytes + data_bytes);
  wav.append("RIFF");
  put_u32(wav, static_cast<std::uint32_t>(data_bytes + kWavHeaderBytes - 8));
  wav.append("WAVE");
  wav.append("fmt ");
  put_u32(wav, 16);  // the size of the format chunk
  put_u16(wav, 1);   // integer PCM
  put_u16(wav, 1);   // one channel
  put_u32(wav, kSampleRate);
  put_u32(wav, kSampleRate * bytes_per_sample);
  put_u16(wav, bytes_per_sample);
  put_u16(wav, 16);  // bits per sample
  wav.append("data");
  put_u32(wav, static_cast<std::uint32_t>(data_bytes));
  // Each sample is written as its two bytes, low first, so the file is little-endian on any machine; no
  // zero-filling first, every byte is written once.
  wav.resize_and_overwrite(kWavHeaderBytes + data_bytes, [samples](char* out, std::size_t size) {
    char* data = out + kWavHeaderBytes;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto value = static_cast<std::uint16_t>(to_pcm16(samples[i]));
      data[2 * i] = static_cast<char>(value & 0xFF);
      data[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return size;
  });
  return wav;
}

}  // namespace tavik::audio::transcribe
