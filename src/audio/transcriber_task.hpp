#pragma once

#include <memory>
#include <stop_token>

#include "audio/transcribe.hpp"
#include "audio/utterance.hpp"
#include "core/payloads.hpp"
#include "runtime/channel.hpp"

namespace tavik::audio::listener {

// The transcriber of one source: takes its utterances one at a time, has each transcribed and sends every
// accepted text as a `transcript` update, waiting for room (the only stage that waits for the one after it).
// A failure is logged and offered as a `warning` update without waiting; the task then goes on. It ends when
// the utterance channel is closed and drained, when the updates' receiver is gone at a `transcript` send, or
// at its next wait once `stop` fires; an upload under way is then abandoned and nothing more is sent.
void run_transcriber(AudioSource source, std::shared_ptr<const TranscriberConfig> config,
                     runtime::Receiver<Utterance> utterances, runtime::Sender<ListenUpdate> updates,
                     std::stop_token stop);

}  // namespace tavik::audio::listener
