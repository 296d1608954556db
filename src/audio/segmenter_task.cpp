/*
 * Feeds the chunks of one source through a Segmenter and forwards the resulting events in order,
 * speech starts to `updates` and utterances to `utterances`. One segmenter serves the whole run,
 * so a partial frame, an open utterance and the noise floor carry over from chunk to chunk.
 */
#include "audio/segmenter_task.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "logging/log.hpp"

namespace tavik::audio::listener {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::audio::listener";

void deliver(AudioSource source, std::vector<SegmentEvent>& events, runtime::Sender<Utterance>& utterances,
             runtime::Sender<ListenUpdate>& updates) {
  for (auto& event : events) {
    if (std::holds_alternative<SpeechStart>(event)) {
      (void)updates.try_send(ListenUpdate(listen_update::SpeechStarted{.source = source}));
      continue;
    }
    // The speech start may already have been sent, so a receiver can see a start that no utterance
    // follows.
    if (utterances.try_send(std::get<Utterance>(event)) != runtime::TrySendStatus::Sent)
      log::warn(kLogTarget, "audio.utterance.dropped_backlog", {{"source", log_name(source)}});
  }
}

}  // namespace

void run_segmenter(AudioSource source, SegmenterConfig config, runtime::Receiver<Chunk> chunks,
                   runtime::Sender<Utterance> utterances, runtime::Sender<ListenUpdate> updates, std::stop_token stop) {
  Segmenter segmenter(config);
  while (true) {
    std::optional<Chunk> chunk = chunks.receive(stop);
    // An aborted task sends nothing more; what it held is discarded with it.
    if (stop.stop_requested()) return;
    // Only this exit reaches the final flush, which is why the stop check has to come first.
    if (!chunk) break;
    std::vector<SegmentEvent> events = segmenter.push(*chunk);
    deliver(source, events, utterances, updates);
  }
  if (std::optional<Utterance> last = segmenter.finish()) (void)utterances.try_send(*last);
}

}  // namespace tavik::audio::listener
