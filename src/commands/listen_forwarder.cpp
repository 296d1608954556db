/*
 * Carries a listening run's updates to the windows and turns suitable transcript lines into agent
 * turns. One loop reads the channel, emits each update, stores transcript lines in the state and
 * hands them on for answering. Reading and answering share a thread of control, so updates queue
 * while a turn runs. The session id lives in the loop and is passed by reference, which lets one
 * turn's session carry over to the next line.
 */
#include "commands/listen_forwarder.hpp"

#include <utility>
#include <variant>

#include "agent/turn_starter.hpp"
#include "audio/question.hpp"
#include "core/settings_json.hpp"
#include "logging/log.hpp"
#include "privacy/privacy.hpp"
#include "providers/mock.hpp"

namespace tavik::commands {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::commands";

// Answers the line when the rules ask for it. A session that was deleted meanwhile is replaced by the turn
// with a new one, which `session_id` then names for the rest of the run.
void answer_line(const Services& services, const TranscriptLine& line, std::string& session_id, std::stop_token stop) {
  // Taken anew for each line, so a setting changed during the run applies from the next line on.
  const Settings settings = services.state.settings_snapshot();
  const std::optional<Mode> mode = auto_answer_mode(line, settings.listen);
  if (!mode) return;
  if (auto allowed = privacy::gate(services.state.privacy(), settings); !allowed) {
    log::warn(kLogTarget, "listen.auto_answer.failed", {{"error", allowed.error().message()}});
    return;
  }
  log::info(kLogTarget, "listen.auto_answer.triggered",
            {{"speaker", line.speaker}, {"duration_ms", line.duration_ms}, {"mode", wire_name(*mode)}});
  agent::NewTurn turn{.question = line.text,
                      .session_id = session_id,
                      .mode = mode,
                      .style = settings.general.response_style,
                      .include_screen = settings.listen.read_screen_on_answer};
  // `stop` is this call's own copy, so moving it leaves the loop's token intact for the next
  // `receive`.
  auto started = agent::start_turn(services.state, services.events, *services.screen, std::move(turn), std::move(stop));
  if (!started) {
    log::warn(kLogTarget, "listen.auto_answer.failed", {{"error", started.error().message()}});
    return;
  }
  // Reached only after a successful turn; a refused or failed one leaves the previous id in use.
  session_id = std::move(started->session_id);
}

}  // namespace

std::optional<Mode> auto_answer_mode(const TranscriptLine& line, const ListenSettings& settings) {
  if (!settings.auto_answer || line.source != AudioSource::SystemAudio) return std::nullopt;
  // With a minimum of 4, "why is that" counts 3 words and is passed over, while a line of exactly
  // 4 goes on.
  if (providers::count_words(line.text) < settings.min_words_to_answer) return std::nullopt;
  if (settings.only_answer_questions && !line.is_question) return std::nullopt;
  // A pinned mode is looked at only after the filters above, so pinning one never makes an
  // otherwise unsuitable line answered.
  if (settings.answer_mode) return settings.answer_mode;
  return audio::question::suggest_mode(line.text);
}

void forward_listen_updates(const Services& services, audio::listener::UpdateReceiver updates, std::string session_id,
                            std::stop_token stop) {
  while (std::optional<ListenUpdate> update = updates.receive(stop)) {
    (void)emit(*services.events, *update);
    const auto* transcript = std::get_if<listen_update::Transcript>(&*update);
    if (transcript == nullptr) continue;
    // Stored before answering, which may take a whole turn, so the line is in the state meanwhile.
    services.state.push_transcript_line(transcript->line);
    answer_line(services, transcript->line, session_id, stop);
  }
}

}  // namespace tavik::commands
