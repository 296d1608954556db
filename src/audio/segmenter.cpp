/*
 * Cuts a sample stream into utterances. push collects samples into whole frames and hands each to
 * step, which compares its level with a threshold derived from the running noise floor and moves
 * between Idle, Onset and Speech. Frames seen before an utterance opens go into the pre-roll ring,
 * which becomes the utterance's beginning; later frames are appended directly. finish returns what
 * is still open.
 */
#include "audio/segmenter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/resample.hpp"

namespace tavik::audio {
namespace {

// The two weights add up to 1, so the floor moves a twentieth of the way to each level: from
// 0.006, a frame at 0.010 gives 0.0057 + 0.0005 = 0.0062.
constexpr float kFloorKeep = 0.95F;
constexpr float kFloorFollow = 0.05F;

}  // namespace

float frame_rms(std::span<const float> frame) {
  if (frame.empty()) return 0.0F;
  float sum = 0.0F;
  for (const float sample : frame) sum += sample * sample;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

std::uint32_t utterance_duration_ms(std::size_t samples) {
  // Every utterance the segmenter forms stays far below the 32-bit limit; wider arithmetic only keeps a
  // larger count from wrapping round.
  const std::uint64_t ms = static_cast<std::uint64_t>(samples) * 1000U / resample::kTargetRate;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
}

Segmenter::Segmenter(SegmenterConfig config)
    : config_(config), preroll_(config.preroll_frames), noise_floor_(config.min_threshold) {
  // A frame of no samples would never let the analysis move on.
  config_.frame_samples = std::max<std::uint64_t>(config_.frame_samples, 1);
}

// With the defaults the first threshold is 2.5 x 0.006 = 0.015; the minimum takes over once the
// floor falls below 0.0024.
float Segmenter::threshold() const { return std::max(config_.sensitivity * noise_floor_, config_.min_threshold); }

std::vector<SegmentEvent> Segmenter::push(std::span<const float> chunk) {
  std::vector<SegmentEvent> events;
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  const std::size_t frame_samples = config_.frame_samples;
  std::size_t used = 0;
  // Consumed samples are only counted here and erased once after the loop: 1000 samples at 480 per
  // frame give two frames and leave 40.
  while (pending_.size() - used >= frame_samples) {
    step(std::span<const float>(pending_).subspan(used, frame_samples), events);
    used += frame_samples;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return events;
}

std::optional<Utterance> Segmenter::finish() {
  pending_.clear();
  std::optional<Utterance> last;
  // Speech still in Onset has no utterance yet, so it is dropped with the pre-roll. The noise
  // floor is kept.
  if (!utterance_.empty()) last = take_utterance();
  frames_in_utterance_ = 0;
  preroll_count_ = 0;
  state_ = segmenter_state::Idle{};
  return last;
}

void Segmenter::push_preroll(std::span<const float> frame) {
  // Without slots the modulo below would divide by zero.
  if (preroll_.empty()) return;
  std::size_t slot = 0;
  if (preroll_count_ == preroll_.size()) {
    slot = preroll_oldest_;
    preroll_oldest_ = (preroll_oldest_ + 1) % preroll_.size();
  } else {
    slot = (preroll_oldest_ + preroll_count_) % preroll_.size();
    ++preroll_count_;
  }
  preroll_[slot].assign(frame.begin(), frame.end());
}

Utterance Segmenter::take_utterance() {
  Utterance taken;
  taken.samples = std::exchange(utterance_, {});
  taken.duration_ms = utterance_duration_ms(taken.samples.size());
  frames_in_utterance_ = 0;
  preroll_count_ = 0;
  preroll_oldest_ = 0;
  return taken;
}

void Segmenter::open_from_preroll() {
  utterance_.clear();
  for (std::size_t i = 0; i < preroll_count_; ++i) {
    const auto& frame = preroll_[(preroll_oldest_ + i) % preroll_.size()];
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
  }
  // Pre-roll frames count towards max_frames too.
  frames_in_utterance_ = preroll_count_;
  preroll_count_ = 0;
  preroll_oldest_ = 0;
}

void Segmenter::step(std::span<const float> frame, std::vector<SegmentEvent>& events) {
  const float rms = frame_rms(frame);
  // One NaN or infinite sample would otherwise carry the noise floor with it for good and leave the
  // source deaf for the rest of the run: such a frame is neither speech nor noise.
  const bool measurable = std::isfinite(rms);
  const bool speech = measurable && rms > threshold();

  if (std::holds_alternative<segmenter_state::Idle>(state_)) {
    if (measurable) noise_floor_ = kFloorKeep * noise_floor_ + kFloorFollow * rms;
    push_preroll(frame);
    if (speech) state_ = segmenter_state::Onset{1};
    return;
  }

  if (const auto* onset = std::get_if<segmenter_state::Onset>(&state_)) {
    const std::uint64_t count = onset->count;
    push_preroll(frame);
    if (!speech) {
      state_ = segmenter_state::Idle{};
      return;
    }
    // This frame is number count + 1: with five onset frames, a count of 4 opens the utterance.
    // The ring already holds those five, so its ten slots leave room for at most five earlier
    // frames.
    if (count + 1 < config_.onset_frames) {
      state_ = segmenter_state::Onset{count + 1};
      return;
    }
    open_from_preroll();
    state_ = segmenter_state::Speech{0};
    events.emplace_back(SpeechStart{});
    return;
  }

  const std::uint64_t silent = std::get<segmenter_state::Speech>(state_).silent;
  ++frames_in_utterance_;
  utterance_.insert(utterance_.end(), frame.begin(), frame.end());
  const std::uint64_t now_silent = speech ? 0 : silent + 1;
  // Tested before the length limit, so a frame that meets both ends the speech instead of
  // continuing it. The quiet frames stay in the utterance: 23 of 30 ms add 690 ms.
  if (now_silent >= config_.hangover_frames) {
    events.emplace_back(take_utterance());
    state_ = segmenter_state::Idle{};
    return;
  }
  if (frames_in_utterance_ >= config_.max_frames) {
    events.emplace_back(take_utterance());
    // The next piece starts empty, without pre-roll, and needs a full run of quiet frames of its
    // own to close.
    state_ = segmenter_state::Speech{0};
    return;
  }
  state_ = segmenter_state::Speech{now_silent};
}

}  // namespace tavik::audio
