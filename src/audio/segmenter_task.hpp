#pragma once

#include <stop_token>
#include <vector>

#include "audio/segmenter.hpp"
#include "audio/utterance.hpp"
#include "core/payloads.hpp"
#include "runtime/channel.hpp"

namespace tavik::audio::listener {

// 16 kHz mono samples as the capture hands them over.
using Chunk = std::vector<float>;

// The segmenter task of one source: reads chunks until the chunk channel is closed and drained, sends each
// utterance on `utterances` and a `speechStarted` update when speech begins. It never waits for the
// receivers: an utterance that finds no room is dropped with the warning "audio.utterance.dropped_backlog",
// and a speech start that finds no room is dropped silently. At the end of the stream the open utterance
// is offered once more, without a warning when it does not fit. Once `stop` fires nothing more is sent.
void run_segmenter(AudioSource source, SegmenterConfig config, runtime::Receiver<Chunk> chunks,
                   runtime::Sender<Utterance> utterances, runtime::Sender<ListenUpdate> updates, std::stop_token stop);

}  // namespace tavik::audio::listener
