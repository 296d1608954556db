/*
 * Runs the segmenter loop with an utterance channel that cannot take what it produces, and checks
 * both what is lost and what reaches the log. Each test installs the log capture first, then opens
 * the chunk, utterance and update channels, queues synthetic frames, releases the chunk sender so
 * that the run can end, and only then reads the captured text. The first test gives the segmenter
 * its own task because a place must be freed midway; the second calls it on the test thread over
 * input queued beforehand.
 */
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/segmenter_task.hpp"
#include "audio/signals.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"

namespace tavik::audio::listener {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The length must be a multiple of kFrame, since subspan takes a full frame at each step. A failed
// ASSERT leaves only this helper, not the calling test.
void queue_frames(runtime::Sender<Chunk>& chunks, const std::vector<float>& samples) {
  for (std::size_t at = 0; at < samples.size(); at += kFrame) {
    const auto frame = std::span(samples).subspan(at, kFrame);
    ASSERT_EQ(chunks.send(Chunk(frame.begin(), frame.end())), runtime::SendStatus::Sent);
  }
}

// Bounded: a missing update fails the test instead of hanging it.
std::optional<ListenUpdate> next_update(runtime::Receiver<ListenUpdate>& updates) {
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (auto update = updates.try_receive()) return update;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

TEST(RunSegmenterLog, AFullBacklogDropsTheUtteranceWithAWarningAndLaterOnesGetThrough) {
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  auto [chunks, chunk_receiver] = runtime::Channel<Chunk>::open(256);
  auto [utterance_sender, utterances] = runtime::Channel<Utterance>::open(8);
  auto [update_sender, updates] = runtime::Channel<ListenUpdate>::open(64);
  // The empty utterances use up all eight places, so the first real one finds no room. Having no
  // samples, they are easy to tell from real ones in the sizes checked below.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(utterance_sender.try_send(Utterance{}), runtime::TrySendStatus::Sent);

  runtime::Task task = runtime::Task::spawn([&, chunk_receiver = std::move(chunk_receiver),
                                             utterance_sender = std::move(utterance_sender),
                                             update_sender = std::move(update_sender)](std::stop_token stop) mutable {
    run_segmenter(AudioSource::SystemAudio, SegmenterConfig{}, std::move(chunk_receiver), std::move(utterance_sender),
                  std::move(update_sender), stop);
  });

  // The first utterance meets a full backlog; the second one's start shows it has been dealt with.
  queue_frames(chunks, speech(5) + quiet(23) + speech(5));
  ASSERT_TRUE(next_update(updates).has_value());
  ASSERT_TRUE(next_update(updates).has_value());
  ASSERT_TRUE(utterances.try_receive().has_value());  // the transcriber takes one
  queue_frames(chunks, quiet(23));
  chunks.release();
  task.join();

  std::vector<std::size_t> sizes;
  while (auto utterance = utterances.try_receive()) sizes.push_back(utterance->samples.size());
  // Seven of the eight fillers are left, followed by the second utterance: 5 speech frames and the
  // 23 quiet ones that closed it make 28. The first, just as long, is missing.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 28 * kFrame}));

  const std::string log = capture.finish();
  EXPECT_EQ(occurrences(log, "WARN tavik_lib::audio::listener: audio.utterance.dropped_backlog source=SystemAudio"), 1U)
      << log;
}

TEST(RunSegmenterLog, WithoutATranscriberEveryUtteranceIsDroppedButOnlyThoseDuringTheRunAreLogged) {
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  auto [chunks, chunk_receiver] = runtime::Channel<Chunk>::open(256);
  auto [utterance_sender, utterances] = runtime::Channel<Utterance>::open(8);
  auto [update_sender, updates] = runtime::Channel<ListenUpdate>::open(64);
  utterances.close();

  // Each pause of 23 quiet frames closes an utterance, while the last 10 speech frames are still
  // open when the stream ends. Hence three starts but two warnings: the third utterance is lost at
  // the end of the run, which is not logged.
  queue_frames(chunks, speech(5) + quiet(23) + speech(5) + quiet(23) + speech(10));
  chunks.release();
  run_segmenter(AudioSource::Microphone, SegmenterConfig{}, std::move(chunk_receiver), std::move(utterance_sender),
                std::move(update_sender), {});

  std::size_t starts = 0;
  while (auto update = updates.try_receive()) starts += std::holds_alternative<listen_update::SpeechStarted>(*update);
  EXPECT_EQ(starts, 3U);
  const std::string log = capture.finish();
  EXPECT_EQ(occurrences(log, "audio.utterance.dropped_backlog source=Microphone"), 2U) << log;
}

}  // namespace
}  // namespace tavik::audio::listener
