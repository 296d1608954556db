#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "providers/provider.hpp"
#include "state/state.hpp"

// The turn runner: one question and its streamed answer, from the privacy gate to the closing update.
namespace tavik::agent {

// Room in a turn's channel; a provider that gets ahead of the forwarder waits for room.
inline constexpr std::size_t TURN_CHANNEL_CAPACITY = 256;
// The most stored messages a turn loads as history.
inline constexpr std::uint32_t HISTORY_MESSAGE_LIMIT = 40;
// The most characters of a payload the transmission log keeps.
inline constexpr std::size_t PAYLOAD_PREVIEW_CHARS = 4000;
inline constexpr std::string_view PAYLOAD_TRUNCATED_SUFFIX = "\u2026 [truncated]";
// The destination the transmission log names for the mock provider.
inline constexpr std::string_view MOCK_DESTINATION = "local (no network)";

// What the starter hands a turn.
struct TurnRequest {
  std::string session_id;
  std::string question;  // as typed or heard: neither trimmed nor masked
  std::optional<std::string> context;
  ResponseStyle style = ResponseStyle::Concise;
  Mode mode = Mode::General;
};

// Everything a turn task owns from its start.
struct TurnInputs {
  std::string turn_id;
  // The settings as they were when the question arrived; the turn reads no other.
  Settings settings;
  TurnRequest request;
  TurnContext context;
};

// The task body of one turn. Emits `started` (once past the gate, the blank check and the history), every
// piece through the forwarder, then exactly one `completed` or `failed` after the last piece; finally empties
// the active-turn slot if it still holds this turn. Once `stop` is requested the turn ends quietly at its next
// wait: what was done stays, queued pieces still go out, and no closing update follows. `state` must outlive
// the call (turn tasks run in `state.tasks()`, which the state joins before it goes).
void run_turn_task(TurnInputs inputs, std::shared_ptr<EventSink> events, AppState& state, std::stop_token stop);

// A turn's answer and who gave it (the mock provider and its model after a fall-back).
struct AnsweredTurn {
  providers::ChatOutcome outcome;
  ProviderId provider = ProviderId::Groq;
  std::string model;
};

// Everything from the privacy gate to the storage of the answer; the outcome of the turn. `sender` is released
// when this returns.
Result<AnsweredTurn> run_turn(const TurnContext& context, const Settings& settings, std::string_view turn_id,
                              const TurnRequest& request, providers::DeltaSender sender, EventSink& events,
                              std::stop_token stop);

// The result of the send step: the stream's outcome, who answered and how long the answering stream took.
struct SendOutcome {
  Result<providers::ChatOutcome> outcome;
  ProviderId provider = ProviderId::Mock;
  std::uint64_t latency_ms = 0;
};

// Builds the active provider, records the transmission (when the log is kept), streams, and falls back to the
// mock provider on a network failure when the settings allow it. Nothing is recorded for a request that
// cannot be sent, nor for one whose turn was stopped before it was recorded (kind cancelled: it is not sent
// either), and nothing leaves the machine unrecorded.
SendOutcome send_with_fallback(const TurnContext& context, const Settings& settings,
                               const providers::ChatRequest& request, std::span<const std::string> context_sources,
                               providers::DeltaSender sender, std::stop_token stop);

// The model, temperature and output limit a turn asks the active provider for.
struct ModelChoice {
  std::string model;
  float temperature = 0.0f;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};
ModelChoice choose_model(const ProviderSettings& providers, ResponseStyle style);

// The text a request carries, as the transmission log measures and shows it: "[Role] content" per message,
// joined by two line feeds.
std::string transmission_payload(std::span<const ChatMessage> messages);
// The payload cut to PAYLOAD_PREVIEW_CHARS characters (Unicode scalar values), marked when cut.
std::string payload_preview(std::string_view payload);

}  // namespace tavik::agent
