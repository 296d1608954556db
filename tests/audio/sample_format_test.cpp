#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/sample_format.hpp"

namespace tavik::audio {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<std::uint8_t> values) {
  std::vector<std::byte> bytes;
  for (const std::uint8_t value : values) bytes.push_back(static_cast<std::byte>(value));
  return bytes;
}

struct DecodeCase {
  std::string name;
  SampleFormat format;
  std::vector<std::byte> bytes;
  std::vector<float> expected;
  float tolerance = 0.0F;
};

TEST(DecodeSamples, GivesEachAcceptedTypeOnTheFullScaleOfOne) {
  const std::vector<DecodeCase> cases = {
      // -32768, 0, 32767: the scale is 32767, so the most negative value lies just beyond -1.
      {"I16", SampleFormat::I16, bytes_of({0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F}), {-1.0000305F, 0.0F, 1.0F}, 1e-7F},
      // 0, 32767, 32768, 65535.
      {"U16",
       SampleFormat::U16,
       bytes_of({0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF}),
       {-1.0F, -0.0000153F, 0.0000153F, 1.0F},
       1e-7F},
      // -2147483648 and 2147483647 both land exactly on the scale.
      {"I32", SampleFormat::I32, bytes_of({0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}), {-1.0F, 1.0F}},
      // 0.25 and -1.5 pass unchanged, even beyond full scale.
      {"F32", SampleFormat::F32, bytes_of({0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0xC0, 0xBF}), {0.25F, -1.5F}},
      // A trailing incomplete sample is left out.
      {"I16 with a stray byte", SampleFormat::I16, bytes_of({0xFF, 0x7F, 0x12}), {1.0F}},
      {"nothing", SampleFormat::F32, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> decoded = decode_samples(c.format, c.bytes);
    ASSERT_EQ(decoded.size(), c.expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_NEAR(decoded[i], c.expected[i], c.tolerance) << i;
  }
}

}  // namespace
}  // namespace tavik::audio
