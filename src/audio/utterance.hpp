#pragma once

#include <cstdint>
#include <vector>

namespace tavik::audio {

// One cut of speech, ready for transcription: mono samples at 16,000 per second, full scale +-1.0.
struct Utterance {
  std::vector<float> samples;
  std::uint32_t duration_ms = 0;
};

}  // namespace tavik::audio
