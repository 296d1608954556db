#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/utterance.hpp"

namespace tavik::audio {

// How speech is found and cut; the defaults are what every listening run uses, the sensitivity aside, which
// comes from the settings.
struct SegmenterConfig {
  std::uint64_t frame_samples = 480;   // one analysis frame: 30 ms at 16 kHz
  std::uint64_t onset_frames = 5;      // consecutive speech frames that open an utterance
  std::uint64_t hangover_frames = 23;  // consecutive non-speech frames that close it
  std::uint64_t max_frames = 990;      // an utterance is cut at this length
  std::uint64_t preroll_frames = 10;   // frames kept from before the speech
  float min_threshold = 0.006F;        // lowest speech threshold (RMS) and the noise floor's start
  float sensitivity = 2.5F;            // multiplier of the noise floor; no bound is applied here
};

namespace segmenter_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
// `count` consecutive speech frames so far, the one that left Idle included.
struct Onset {
  std::uint64_t count = 0;
  friend bool operator==(const Onset&, const Onset&) = default;
};
// An utterance is open; `silent` consecutive non-speech frames end it so far.
struct Speech {
  std::uint64_t silent = 0;
  friend bool operator==(const Speech&, const Speech&) = default;
};
}  // namespace segmenter_state

using SegmenterState = std::variant<segmenter_state::Idle, segmenter_state::Onset, segmenter_state::Speech>;

// Speech was recognised; the utterance it opens follows later.
struct SpeechStart {};

using SegmentEvent = std::variant<SpeechStart, Utterance>;

// The RMS of one frame in 32-bit float: the root of the sum of squares (in sample order) over the count.
float frame_rms(std::span<const float> frame);

// The length of `samples` samples at 16 kHz in whole milliseconds, rounded down.
std::uint32_t utterance_duration_ms(std::size_t samples);

// Cuts a 16 kHz mono stream into utterances by voice activity. A frame is speech when its RMS is strictly
// above the larger of sensitivity x noise floor and the minimum threshold; the noise floor follows the RMS
// only while no speech is in progress. Five speech frames in a row open an utterance that starts with up to
// ten frames from before; 23 quiet frames close it; at 990 frames it is cut and the speech goes on into the
// next one without a new start. Owned by one task; nothing in it is shared.
class Segmenter {
 public:
  explicit Segmenter(SegmenterConfig config);

  // Analyses every whole frame that `chunk` completes and answers what they produced, in order. Samples
  // short of a frame wait for the next chunk.
  std::vector<SegmentEvent> push(std::span<const float> chunk);

  // The end of the stream: the open utterance, whatever its length, or none. The incomplete frame left
  // waiting is discarded.
  std::optional<Utterance> finish();

  // Keeps `frame` as the newest pre-roll frame, dropping the oldest when the ring is full.
  void push_preroll(std::span<const float> frame);

  // Closes the open utterance and resets what belongs to it, the pre-roll included.
  Utterance take_utterance();

  const SegmenterState& state() const { return state_; }
  float noise_floor() const { return noise_floor_; }
  // The threshold the next frame is measured against.
  float threshold() const;

 private:
  void step(std::span<const float> frame, std::vector<SegmentEvent>& events);
  void open_from_preroll();

  SegmenterConfig config_;
  SegmenterState state_ = segmenter_state::Idle{};
  std::vector<float> pending_;
  std::vector<float> utterance_;
  // A ring of whole frames, `preroll_count_` of them starting at `preroll_oldest_`.
  std::vector<std::vector<float>> preroll_;
  std::size_t preroll_oldest_ = 0;
  std::size_t preroll_count_ = 0;
  std::uint64_t frames_in_utterance_ = 0;
  float noise_floor_ = 0.0F;
};

}  // namespace tavik::audio
