/*
 * Checks what the segmenter loop sends for a given stream of chunks: how many starts, how many
 * utterances and how long each is. Most tests queue all input first and then run the loop on the
 * test thread, so the results do not depend on timing; the abort test needs a real task and waits
 * for its first update. The ends of the channels travel together in one struct, and a run moves
 * the segmenter's ends out of it, so a wiring serves one run.
 */
#include <chrono>
#include <cstddef>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/segmenter_task.hpp"
#include "audio/signals.hpp"
#include "runtime/task.hpp"

namespace tavik::audio::listener {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The ends of the three channels of one source's segmenter.
struct Wiring {
  runtime::Sender<Chunk> chunks;
  runtime::Receiver<Chunk> chunk_receiver;
  runtime::Sender<Utterance> utterance_sender;
  runtime::Receiver<Utterance> utterances;
  runtime::Sender<ListenUpdate> update_sender;
  runtime::Receiver<ListenUpdate> updates;
};

// The chunk room must hold all that a test queues before the loop runs, because nothing takes
// chunks out until then.
Wiring wire(std::size_t chunk_room, std::size_t utterance_room = 8, std::size_t update_room = 64) {
  Wiring w;
  std::tie(w.chunks, w.chunk_receiver) = runtime::Channel<Chunk>::open(chunk_room);
  std::tie(w.utterance_sender, w.utterances) = runtime::Channel<Utterance>::open(utterance_room);
  std::tie(w.update_sender, w.updates) = runtime::Channel<ListenUpdate>::open(update_room);
  return w;
}

// The size need not match a frame: with 16,000 samples to a chunk, frames of 480 straddle the
// chunk borders. The last chunk may be shorter. try_send makes a channel that is too small fail
// here.
void queue_in_chunks(runtime::Sender<Chunk>& chunks, const std::vector<float>& samples, std::size_t size) {
  for (std::size_t at = 0; at < samples.size(); at += size) {
    const auto part = std::span(samples).subspan(at, std::min(size, samples.size() - at));
    ASSERT_EQ(chunks.try_send(Chunk(part.begin(), part.end())), runtime::TrySendStatus::Sent);
  }
}

// Runs the task on this thread over what is queued, as if the capture had ended.
void run_to_end(AudioSource source, Wiring& w) {
  // The release has to come first: this thread holds the only sender, so while the loop runs
  // nobody else could mark the end of the stream.
  w.chunks.release();
  run_segmenter(source, SegmenterConfig{}, std::move(w.chunk_receiver), std::move(w.utterance_sender),
                std::move(w.update_sender), {});
}

std::vector<ListenUpdate> drain(runtime::Receiver<ListenUpdate>& updates) {
  std::vector<ListenUpdate> all;
  while (auto update = updates.try_receive()) all.push_back(std::move(*update));
  return all;
}

std::vector<Utterance> drain(runtime::Receiver<Utterance>& utterances) {
  std::vector<Utterance> all;
  while (auto utterance = utterances.try_receive()) all.push_back(std::move(*utterance));
  return all;
}

TEST(RunSegmenter, AThirtyFiveSecondToneIsCutOnceAndTheRestSentAtTheEnd) {
  Wiring w = wire(400);
  // 560,000 / 480 gives 1,166 whole frames, or 559,680 samples; the extra 320 bring the input to
  // exactly 35 s. In chunks of 1,600 that is 350, within the room of 400.
  queue_in_chunks(w.chunks, tone(35 * 16'000 / kFrame, kSpeech) + std::vector<float>(320, kSpeech), 1'600);
  run_to_end(AudioSource::SystemAudio, w);

  const auto updates = drain(w.updates);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0], ListenUpdate(listen_update::SpeechStarted{.source = AudioSource::SystemAudio}));
  const auto utterances = drain(w.utterances);
  ASSERT_EQ(utterances.size(), 2U);
  // The cut falls at 990 frames: 990 x 480 = 475,200 samples, and at 16 samples per millisecond
  // 29,700 ms. The remaining 176 frames last 5,280 ms and bring no second start.
  EXPECT_EQ(utterances[0].samples.size(), 475'200U);
  EXPECT_EQ(utterances[0].duration_ms, 29'700U);
  // 1,166 whole frames in all; the 320 samples short of a frame are dropped.
  EXPECT_EQ(utterances[1].samples.size(), (1'166U - 990U) * kFrame);
  EXPECT_EQ(utterances[1].duration_ms, 5'280U);
}

TEST(RunSegmenter, ClosingTheStreamSendsOnlyAnOpenUtterance) {
  struct Case {
    std::string name;
    std::vector<float> input;
    std::size_t starts;
    std::vector<std::size_t> frames;  // of each utterance sent
  };
  const std::vector<Case> cases = {
      {"idle", quiet(40), 0, {}},
      {"onset", quiet(5) + speech(3), 0, {}},
      {"speech", quiet(5) + speech(8), 1, {13}},
      {"right after a cut", speech(990), 1, {990}},
      {"after the hangover", speech(5) + quiet(23) + quiet(4), 1, {28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wiring w = wire(64);
    // The extra 200 samples are loud but short of a frame, so they must change neither the starts
    // nor the frame counts. In "speech" the 13 frames are 5 quiet ones kept as pre-roll and 8 loud
    // ones.
    queue_in_chunks(w.chunks, c.input + std::vector<float>(200, kSpeech), 16'000);
    run_to_end(AudioSource::Microphone, w);
    EXPECT_EQ(drain(w.updates).size(), c.starts);
    std::vector<std::size_t> frames;
    for (const auto& utterance : drain(w.utterances)) frames.push_back(utterance.samples.size() / kFrame);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST(RunSegmenter, AFullUpdateChannelCostsTheStartButNotTheUtterance) {
  Wiring w = wire(64, 8, 1);
  // This warning takes the only place for updates, so the start that follows cannot be queued.
  ASSERT_EQ(w.update_sender.try_send(ListenUpdate(listen_update::Warning{.message = "queued"})),
            runtime::TrySendStatus::Sent);
  queue_in_chunks(w.chunks, speech(5) + quiet(23), 480);
  run_to_end(AudioSource::Microphone, w);
  const auto updates = drain(w.updates);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<listen_update::Warning>(updates[0]));
  EXPECT_EQ(drain(w.utterances).size(), 1U);
}

TEST(RunSegmenter, AnAbortedTaskSendsNothingMore) {
  Wiring w = wire(64);
  // The task captures these by reference, so they must live until it has been joined. Moving them
  // out leaves only the test's own ends in the wiring.
  runtime::Receiver<Chunk> chunks = std::move(w.chunk_receiver);
  runtime::Sender<Utterance> utterance_sender = std::move(w.utterance_sender);
  runtime::Sender<ListenUpdate> update_sender = std::move(w.update_sender);
  runtime::Task task = runtime::Task::spawn([&](std::stop_token stop) {
    run_segmenter(AudioSource::SystemAudio, SegmenterConfig{}, std::move(chunks), std::move(utterance_sender),
                  std::move(update_sender), stop);
  });
  queue_in_chunks(w.chunks, speech(8), 480);
  // The start shows that the open utterance is held; the abort must discard it.
  std::optional<ListenUpdate> start;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !start && std::chrono::steady_clock::now() < deadline;) {
    start = w.updates.try_receive();
    if (!start) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(start.has_value());
  // The chunk sender is released only after the join. Released earlier, it would end the stream
  // normally, and the open utterance could be sent as it is at any regular end.
  task.abort();
  task.join();
  w.chunks.release();
  EXPECT_TRUE(drain(w.utterances).empty());
  EXPECT_TRUE(drain(w.updates).empty());
}

}  // namespace
}  // namespace tavik::audio::listener
