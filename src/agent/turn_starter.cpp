#include "agent/turn_starter.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "agent/prompt.hpp"
#include "agent/turn.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "db/history.hpp"
#include "logging/log.hpp"
#include "privacy/privacy.hpp"

namespace tavik::agent {
namespace {

// The screen-read lines and the replaced session belong to the command layer that starts the turn.
constexpr std::string_view kLogTarget = "tavik_lib::commands";

// The screen block, or none when the read failed or found nothing; never a reason to refuse the turn.
std::optional<std::string> read_screen_block(ScreenReader& screen, const CaptureTarget& target,
                                             std::optional<std::string> last_active_title, std::stop_token stop) {
  std::optional<Result<ScreenContext>> read;
  try {
    read = screen.read_target(target, std::move(last_active_title), std::move(stop));
  } catch (const std::exception& error) {
    log::warn(kLogTarget, "vision.screen.panicked", {{"error", error.what()}});
    return std::nullopt;
  } catch (...) {
    log::warn(kLogTarget, "vision.screen.panicked", {{"error", "unknown exception"}});
    return std::nullopt;
  }
  if (!*read) {
    const std::string message = read->error().message();
    log::warn(kLogTarget, "vision.screen.failed", {{"error", message}});
    return std::nullopt;
  }
  const ScreenContext& found = **read;
  if (text::is_blank(found.text)) {
    log::info(kLogTarget, "vision.screen.empty");
    return std::nullopt;
  }
  return screen_block(found.text, found.app_name, found.window_title);
}

std::optional<std::string> recent_transcript_block(const AppState& state) {
  const std::vector<TranscriptLine> lines = state.transcript_lines();
  std::vector<TranscriptEntry> entries;
  entries.reserve(lines.size());
  for (const TranscriptLine& line : lines) entries.push_back({line.speaker, line.text});
  return transcript_block(entries);
}

}  // namespace

nlohmann::ordered_json to_json(const TurnStarted& started) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["turnId"] = started.turn_id;
  json["sessionId"] = started.session_id;
  return json;
}

Result<TurnStarted> start_turn(AppState& state, std::shared_ptr<EventSink> events, ScreenReader& screen, NewTurn turn,
                               std::stop_token stop) {
  Settings settings = state.settings_snapshot();
  const auto history = state.share_history();

  // A new session takes the default mode, not the turn's.
  std::string session_id;
  if (turn.session_id && TAVIK_TRY(db::session_exists(*state.db(), *turn.session_id))) {
    session_id = std::move(*turn.session_id);
  } else if (turn.session_id) {
    // The session was deleted under the asker (all history, or this conversation): a turn for it could store
    // nothing, and asking again would fail the same way. The question starts the asker's next session instead.
    db::Session session = TAVIK_TRY(db::create_session(*state.db(), settings.general.default_mode));
    log::info(kLogTarget, "turn.session.replaced",
              {{"missing", text::short_prefix(*turn.session_id)}, {"session_id", session.id}});
    session_id = std::move(session.id);
  } else {
    db::Session session = TAVIK_TRY(db::current_or_create_session(
        *state.db(), settings.general.session_idle_timeout_minutes, settings.general.default_mode));
    session_id = std::move(session.id);
  }

  // A closed gate skips the read silently: the turn itself then refuses with the gate's text.
  std::optional<std::string> screen_text;
  if (turn.include_screen.value_or(false) && settings.privacy.screen_capture_enabled &&
      privacy::gate(state.privacy(), settings))
    screen_text = read_screen_block(screen, settings.listen.screen_target, state.read_last_active_title(), stop);

  std::optional<std::string> context = join_context_blocks(std::move(screen_text), recent_transcript_block(state));
  std::string turn_id = new_uuid();
  const Mode mode = turn.mode.value_or(settings.general.default_mode);
  const ResponseStyle style = turn.style.value_or(settings.general.response_style);
  TurnInputs inputs{
      .turn_id = turn_id,
      .settings = std::move(settings),
      .request = TurnRequest{.session_id = session_id,
                             .question = std::move(turn.question),
                             .context = std::move(context),
                             .style = style,
                             .mode = mode},
      .context = state.turn_context(),
  };

  // The task may run, and even end, before it is put in the slot; the slot keeps an ended turn's entry
  // harmlessly until the next start or cancel.
  AppState* owner = &state;
  runtime::AbortHandle handle = state.tasks().spawn(
      [inputs = std::move(inputs), events = std::move(events), owner](std::stop_token task_stop) mutable {
        run_turn_task(std::move(inputs), std::move(events), *owner, std::move(task_stop));
      });
  state.start_active_turn(ActiveTurn{turn_id, std::move(handle)});
  return TurnStarted{std::move(turn_id), std::move(session_id)};
}

}  // namespace tavik::agent
