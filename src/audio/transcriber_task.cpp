/*
 * Turns one source's utterances into transcript updates, strictly one after another, so lines are
 * sent in the order their utterances were received. Each outcome is an error, which becomes a
 * warning, or nothing, which is skipped, or a text, which line_of completes into a transcript
 * line. During an upload or a waiting send no further utterance is taken from the channel.
 */
#include "audio/transcriber_task.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "audio/question.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logging/log.hpp"

namespace tavik::audio::listener {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::audio::listener";

// The other side of a call is heard through the system audio; the microphone hears the user.
std::string_view speaker_of(AudioSource source) { return source == AudioSource::SystemAudio ? "Them" : "You"; }

TranscriptLine line_of(AudioSource source, std::string text, std::uint32_t duration_ms) {
  // Has to be worked out before the initialiser below moves `text` away.
  const bool is_question = question::is_question(text);
  return TranscriptLine{
      .id = new_uuid(),
      .source = source,
      .speaker = std::string(speaker_of(source)),
      .text = std::move(text),
      .is_question = is_question,
      .duration_ms = duration_ms,
      .at = format_timestamp(std::chrono::system_clock::now()),
  };
}

}  // namespace

void run_transcriber(AudioSource source, std::shared_ptr<const TranscriberConfig> config,
                     runtime::Receiver<Utterance> utterances, runtime::Sender<ListenUpdate> updates,
                     std::stop_token stop) {
  while (auto utterance = utterances.receive(stop)) {
    // Only the samples are moved out; the duration is still read from `utterance` further down.
    auto outcome = transcribe::transcribe(*config, std::move(utterance->samples), stop);
    // Checked before the outcome, so that a cancelled upload is not reported as a failure.
    if (stop.stop_requested()) return;
    if (!outcome) {
      const std::string message = outcome.error().message();
      log::warn(kLogTarget, "audio.transcribe.failed", {{"error", message}, {"source", log_name(source)}});
      // A full or closed channel swallows the warning: the transcriber never waits to report a failure.
      (void)updates.try_send(ListenUpdate{listen_update::Warning{message}});
      continue;
    }
    // Success without a text, as for an utterance under 320 ms, is neither logged nor reported.
    if (!*outcome) continue;
    TranscriptLine line = line_of(source, std::move((*outcome)->text), utterance->duration_ms);
    log::debug(kLogTarget, "audio.transcript.ready",
               {{"source", log_name(source)}, {"duration_ms", line.duration_ms}, {"is_question", line.is_question}});
    if (updates.send(ListenUpdate{listen_update::Transcript{std::move(line)}}, stop) != runtime::SendStatus::Sent)
      return;
  }
}

}  // namespace tavik::audio::listener
