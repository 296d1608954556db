#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/segmenter.hpp"
#include "audio/signals.hpp"

namespace tavik::audio {
namespace {

using namespace testing;
using segmenter_state::Idle;
using segmenter_state::Onset;
using segmenter_state::Speech;

// What a stretch of input produced, as "start" and the frame count of each utterance ("u33").
std::vector<std::string> outline(const std::vector<SegmentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (std::holds_alternative<SpeechStart>(event)) {
      out.emplace_back("start");
      continue;
    }
    const auto& samples = std::get<Utterance>(event).samples;
    std::string name = "u";
    name += std::to_string(samples.size() / kFrame);
    if (samples.size() % kFrame != 0) name += '+';
    out.push_back(std::move(name));
  }
  return out;
}

// Feeds the samples one frame at a time and gathers every event.
std::vector<SegmentEvent> feed(Segmenter& segmenter, const std::vector<float>& samples) {
  std::vector<SegmentEvent> all;
  for (std::size_t at = 0; at < samples.size(); at += kFrame) {
    const std::size_t size = std::min(kFrame, samples.size() - at);
    for (auto& event : segmenter.push(std::span(samples).subspan(at, size))) all.push_back(std::move(event));
  }
  return all;
}

TEST(Segmenter, DigitalSilenceLowersTheThresholdToTheMinimumAndSendsNothing) {
  Segmenter segmenter{SegmenterConfig{}};
  EXPECT_EQ(segmenter.threshold(), 2.5F * 0.006F);
  EXPECT_TRUE(feed(segmenter, tone(17, 0.0F)).empty());
  EXPECT_GT(segmenter.threshold(), 0.006F);
  EXPECT_TRUE(feed(segmenter, tone(1, 0.0F)).empty());
  EXPECT_EQ(segmenter.threshold(), 0.006F);
  EXPECT_TRUE(feed(segmenter, tone(1000, 0.0F)).empty());
  EXPECT_EQ(segmenter.threshold(), 0.006F);
  EXPECT_EQ(segmenter.state(), SegmenterState(Idle{}));
}

TEST(Segmenter, AFrameExactlyAtTheThresholdIsNotSpeech) {
  // Powers of two keep every sum exact: the first threshold is 2 x 2^-5 = 2^-4, and so is the tone's RMS.
  const SegmenterConfig config{.min_threshold = 0x1p-5F, .sensitivity = 2.0F};
  ASSERT_EQ(frame_rms(tone(1, 0x1p-4F)), 0x1p-4F);
  struct Case {
    float level;
    SegmenterState after_one;
  };
  for (const auto& c : std::vector<Case>{{0x1p-4F, Idle{}}, {0x1p-4F * 1.01F, Onset{1}}}) {
    Segmenter segmenter(config);
    EXPECT_TRUE(feed(segmenter, tone(1, c.level)).empty());
    EXPECT_EQ(segmenter.state(), c.after_one) << c.level;
  }
  // Held at the threshold, the tone only raises the noise floor: nothing is ever sent.
  Segmenter held(config);
  EXPECT_TRUE(feed(held, tone(200, 0x1p-4F)).empty());
}

TEST(Segmenter, FourSpeechFramesFallBackAndTheNextUtteranceKeepsTenFramesOfPreroll) {
  Segmenter segmenter{SegmenterConfig{}};
  EXPECT_TRUE(feed(segmenter, quiet(5) + speech(4)).empty());
  EXPECT_EQ(segmenter.state(), SegmenterState(Onset{4}));
  EXPECT_TRUE(feed(segmenter, quiet(1)).empty());
  EXPECT_EQ(segmenter.state(), SegmenterState(Idle{}));

  // Five new speech frames are needed; the start comes with the fifth.
  EXPECT_TRUE(feed(segmenter, speech(4)).empty());
  EXPECT_EQ(outline(feed(segmenter, speech(1))), std::vector<std::string>{"start"});
  EXPECT_EQ(segmenter.state(), SegmenterState(Speech{0}));

  const auto events = feed(segmenter, quiet(23));
  ASSERT_EQ(outline(events), std::vector<std::string>{"u33"});
  const Utterance& utterance = std::get<Utterance>(events[0]);
  EXPECT_EQ(utterance.duration_ms, 990U);
  // The pre-roll: the four, the quiet frame and the five; then the 23 that closed it.
  EXPECT_EQ(std::vector<float>(utterance.samples.begin(), utterance.samples.begin() + 10 * kFrame),
            speech(4) + quiet(1) + speech(5));
  EXPECT_EQ(segmenter.state(), SegmenterState(Idle{}));
}

TEST(Segmenter, OneSpeechFrameInTheHangoverKeepsTheUtteranceOpen) {
  Segmenter segmenter{SegmenterConfig{}};
  // Speech from the first frame: the pre-roll holds only the five onset frames.
  EXPECT_EQ(outline(feed(segmenter, speech(5) + quiet(22) + speech(1) + quiet(22))), std::vector<std::string>{"start"});
  EXPECT_EQ(segmenter.state(), SegmenterState(Speech{22}));
  EXPECT_EQ(outline(feed(segmenter, quiet(1))), std::vector<std::string>{"u51"});
}

TEST(Segmenter, ChunksOf160SamplesCompleteAFrameEveryThirdChunk) {
  Segmenter segmenter{SegmenterConfig{}};
  const std::vector<float> loud = speech(5);
  std::vector<std::string> seen;
  for (std::size_t chunk = 0; chunk < 15; ++chunk) {
    for (const auto& s : outline(segmenter.push(std::span(loud).subspan(chunk * 160, 160)))) seen.push_back(s);
    if (chunk < 2) {
      EXPECT_EQ(segmenter.noise_floor(), 0.006F) << "no frame is complete after chunk " << chunk;
    }
    if (chunk == 2) {
      EXPECT_NE(segmenter.noise_floor(), 0.006F);
    }
    if (chunk < 14) {
      EXPECT_TRUE(seen.empty()) << chunk;
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>{"start"});
}

TEST(Segmenter, ContinuousSpeechIsCutAt990FramesWithoutANewStart) {
  Segmenter segmenter{SegmenterConfig{}};
  // The cut comes five frames into a pause; the pause then needs 23 frames of its own to close.
  const auto events = feed(segmenter, speech(985) + quiet(5 + 22));
  ASSERT_EQ(outline(events), (std::vector<std::string>{"start", "u990"}));
  EXPECT_EQ(std::get<Utterance>(events[1]).samples.size(), 475'200U);
  EXPECT_EQ(std::get<Utterance>(events[1]).duration_ms, 29'700U);
  EXPECT_EQ(outline(feed(segmenter, quiet(1))), std::vector<std::string>{"u23"});
}

TEST(Segmenter, SteadyNoiseBelowTheThresholdPullsItTowardsTheNoiseTimesSensitivity) {
  Segmenter segmenter{SegmenterConfig{}};
  // 0.012 is not speech against the first threshold of 0.015 ...
  EXPECT_TRUE(feed(segmenter, tone(5, 0.012F)).empty());
  EXPECT_TRUE(feed(segmenter, tone(300, 0.004F)).empty());
  EXPECT_NEAR(segmenter.threshold(), 0.01F, 1e-5F);
  // ... but it is against the room's 0.004 noise.
  EXPECT_EQ(outline(feed(segmenter, tone(5, 0.012F))), std::vector<std::string>{"start"});
}

TEST(Segmenter, AFrameWithNaNOrInfinityIsNeitherSpeechNorNoise) {
  Segmenter segmenter{SegmenterConfig{}};
  feed(segmenter, quiet(30));
  const float floor = segmenter.noise_floor();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> frame = quiet(1);
    frame[7] = bad;
    EXPECT_TRUE(feed(segmenter, frame).empty());
    EXPECT_EQ(segmenter.noise_floor(), floor);
    EXPECT_EQ(segmenter.state(), SegmenterState(Idle{}));
  }
  EXPECT_EQ(outline(feed(segmenter, speech(5))), std::vector<std::string>{"start"});
}

TEST(Segmenter, FinishHandsOverOnlyAnOpenUtterance) {
  struct Case {
    std::string name;
    std::vector<float> input;
    std::size_t last_samples;  // 0: nothing handed over
  };
  const std::vector<Case> cases = {
      {"idle", quiet(40), 0},
      {"onset", quiet(5) + speech(3), 0},
      {"speech", quiet(5) + speech(8), 13 * kFrame},
      {"right after a cut", speech(990), 0},
      {"after the hangover", speech(5) + quiet(23), 0},
  };
  // Each ends with part of a frame waiting, which is never handed over.
  const std::vector<float> partial(200, kSpeech);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter segmenter{SegmenterConfig{}};
    (void)segmenter.push(c.input);
    (void)segmenter.push(partial);
    const auto last = segmenter.finish();
    EXPECT_EQ(last.has_value(), c.last_samples > 0);
    if (last) {
      EXPECT_EQ(last->samples.size(), c.last_samples);
    }
    EXPECT_EQ(segmenter.state(), SegmenterState(Idle{}));
  }
}

TEST(UtteranceDuration, RoundsMillisecondsDown) {
  struct Case {
    std::size_t samples;
    std::uint32_t ms;
  };
  for (const auto& c : std::vector<Case>{{4'800, 300}, {11'040, 690}, {475'200, 29'700}, {15, 0}, {0, 0}})
    EXPECT_EQ(utterance_duration_ms(c.samples), c.ms) << c.samples;
}

}  // namespace
}  // namespace tavik::audio
