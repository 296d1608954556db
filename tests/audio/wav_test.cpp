/*
 * Checks the complete byte output of `encode_wav` against a hand-built header and samples, then
 * checks that empty input still gives a full header whose two size fields count no sample bytes.
 */
#include "audio/wav.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::audio::transcribe {
namespace {

std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

TEST(Wav, WritesTheHeaderAndTruncatedClampedSamplesByteForByte) {
  // Values are clamped to the range -1 to 1, scaled by 32767 and cut toward zero: 1.7 gives 32767,
  // 0.99999 gives 32766, 0.5 is 16383.5 and becomes 16383. NAN becomes 0.
  const std::vector<float> samples{1.0f, -1.0f, 1.7f, 0.00002f, 0.99999f, NAN, -1.5f, 0.5f, -0.5f};
  const std::string expected =
      "RIFF" + bytes({54, 0, 0, 0}) + "WAVE" + "fmt " + bytes({16, 0, 0, 0}) +  // sizes: 36 + 18 and the format
      bytes({1, 0, 1, 0}) +                                                     // integer PCM, one channel
      bytes({0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0}) +                             // 16000 Hz, 32000 bytes/s
      bytes({2, 0, 16, 0}) + "data" + bytes({18, 0, 0, 0}) +                    // 2-byte frames of 16 bits
      bytes({0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xFE, 0x7F,        // 32767 -32767 32767 0 32766
             0x00, 0x00, 0x01, 0x80, 0xFF, 0x3F, 0x01, 0xC0});                  // 0 -32767 16383 -16383
  const auto wav = encode_wav(samples);
  ASSERT_TRUE(wav) << wav.error().debug();
  EXPECT_EQ(*wav, expected);
}

TEST(Wav, AnEmptyUtteranceIsAHeaderWithEmptyData) {
  const auto wav = encode_wav({});
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), kWavHeaderBytes);
  // The size at offset 4 leaves out the first 8 of the 44 header bytes.
  EXPECT_EQ(wav->substr(4, 4), bytes({36, 0, 0, 0}));
  EXPECT_EQ(wav->substr(40, 4), bytes({0, 0, 0, 0}));
}

}  // namespace
}  // namespace tavik::audio::transcribe
