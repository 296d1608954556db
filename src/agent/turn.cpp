/*
 * Carries one question through to a stored answer, from privacy gate to closing update. The turn
 * redacts the question, earlier messages and context, fits them into a budgeted prompt, stores the
 * question, sends the request, then stores the answer with its usage. Streamed pieces travel
 * through a bounded channel to a forwarder task, while the finished text comes back as the return
 * value. A stop token shared by both sides is checked between steps, so database writes made
 * before a stop remain. When the active provider is offline, the mock can answer in its place, and
 * the rows and updates then name the mock.
 */
#include "agent/turn.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/forwarder.hpp"
#include "agent/prompt.hpp"
#include "core/payloads.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/history.hpp"
#include "logging/log.hpp"
#include "privacy/masking.hpp"
#include "privacy/privacy.hpp"
#include "privacy/provider_text.hpp"
#include "providers/build.hpp"
#include "providers/failures.hpp"
#include "providers/mock.hpp"
#include "providers/openai.hpp"
#include "runtime/task.hpp"

namespace tavik::agent {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::agent";

using providers::ChatOutcome;
using providers::ChatRequest;
using Stopwatch = std::chrono::steady_clock;

// Rounds down, so 1,999 microseconds count as 1 ms. The negative check keeps the cast to unsigned
// from wrapping into a huge number.
std::uint64_t whole_milliseconds_since(Stopwatch::time_point start) {
  const auto elapsed = Stopwatch::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string now_text(const db::Db& db) { return format_timestamp(db.now()); }

// Whether the built provider can send at all. A request refused here never leaves the machine, so it is
// checked before anything is recorded: the transmission log lists only what was sent.
Result<void> ready_to_send(const providers::ChatProvider& provider) {
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so a provider
  // that is not an OpenAiProvider counts as ready.
  const auto* network = dynamic_cast<const providers::OpenAiProvider*>(&provider);
  if (network == nullptr) return {};
  return network->ready_to_chat();
}

// Read from the built provider, so that naming it reads no key.
std::string destination_of(const providers::ChatProvider& provider) {
  const auto* network = dynamic_cast<const providers::OpenAiProvider*>(&provider);
  if (network == nullptr) return std::string(MOCK_DESTINATION);
  return providers::destination_host(network->config().base_url);
}

// The size is taken from the whole rendered payload, before the preview is cut, so bytes_sent can
// be far larger than the stored preview. It counts the bytes of that rendering, role labels and
// separators included.
Result<void> record_transmission(const TurnContext& context, const Settings& settings,
                                 const providers::ChatProvider& provider, const ChatRequest& request,
                                 std::span<const std::string> context_sources) {
  const std::string payload = transmission_payload(request.messages);
  const db::NewTransmission row{
      .session_id = std::nullopt,
      .provider = std::string(provider_label(settings.providers.active)),
      .model = request.model,
      .destination = destination_of(provider),
      .payload_preview = payload_preview(payload),
      .context_sources = {context_sources.begin(), context_sources.end()},
      .bytes_sent = static_cast<std::int64_t>(payload.size()),
  };
  return db::insert_transmission(*context.db, row);
}

// The last word before the request leaves: kind cancelled once the turn was stopped, else the request is recorded
// (when the log is kept). Under the history lock, shared: a deletion of all history, which stops the turn while
// it holds the lock alone, either comes after the row and removes it, or before, and then nothing is recorded
// and nothing sent. The key was read before, so the lock waits on no other process.
Result<void> record_unless_stopped(const TurnContext& context, const Settings& settings,
                                   const providers::ChatProvider& provider, const ChatRequest& request,
                                   std::span<const std::string> context_sources, const std::stop_token& stop) {
  // The guard needs a name: it has to live until the function returns so that the stop check and
  // the insert happen under one hold of the lock. It is released before streaming starts.
  const auto history = context.history->share();
  // Tested ahead of the log setting, so a stopped turn is refused even when no transmission log is
  // kept.
  if (stop.stop_requested()) return fail(TavikError::cancelled());
  if (!settings.privacy.keep_transmission_log) return {};
  return record_transmission(context, settings, provider, request, context_sources);
}

TokenUsage token_usage(const std::optional<providers::ApiUsage>& usage) {
  if (!usage) return {};
  return TokenUsage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens};
}

// A failure after the answer has streamed must not take the answer from the user; it is only logged.
void log_bookkeeping_failure(std::string_view step, const TavikError& error) {
  const std::string message = error.message();
  log::warn(kLogTarget, "agent.turn.bookkeeping_failed", {{"step", step}, {"error", message}});
}

}  // namespace

// Picks model, temperature and answer limit for the active provider. The mock returns from inside
// the switch, so the code below it deals with real endpoints. A new ProviderId needs its own case
// here, because endpoint starts out null and is dereferenced afterwards.
ModelChoice choose_model(const ProviderSettings& providers, ResponseStyle style) {
  const EndpointSettings* endpoint = nullptr;
  switch (providers.active) {
    case ProviderId::Groq: endpoint = &providers.groq; break;
    case ProviderId::Xai: endpoint = &providers.xai; break;
    case ProviderId::OpenAiCompatible: endpoint = &providers.openai_compatible; break;
    case ProviderId::Mock: return ModelChoice{std::string(providers::kMockModel), 0.4f, style_max_tokens(style)};
  }
  // The fast model applies to the Instant style alone, and a blank setting counts as unset:
  // Instant with a fast_model of two spaces still uses the regular model. The null tests must stay
  // ahead of the dereference.
  const bool fast = style == ResponseStyle::Instant && endpoint->fast_model && !text::is_blank(*endpoint->fast_model);
  // A limit set on the endpoint wins over the style's: with 2000 configured, Instant asks for 2000
  // rather than 160. With none configured, Concise asks for 700.
  return ModelChoice{
      .model = fast ? *endpoint->fast_model : endpoint->model,
      .temperature = endpoint->temperature,
      .max_tokens = endpoint->max_output_tokens.value_or(style_max_tokens(style)),
  };
}

// Renders each message as its role in brackets, a space and the content, with a blank line between
// messages and none after the last. No messages give an empty string.
std::string transmission_payload(std::span<const ChatMessage> messages) {
  std::string payload;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) payload.append("\n\n");
    payload.append("[").append(role_display_name(messages[i].role)).append("] ").append(messages[i].content);
  }
  return payload;
}

// Cuts by decoded characters rather than bytes, so a multi-byte character is not split: "é"
// advances two bytes but counts once. The suffix is added on top of the limit.
std::string payload_preview(std::string_view payload) {
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < payload.size() && characters < PAYLOAD_PREVIEW_CHARS) {
    // Advancing by at least one byte guarantees that the loop ends even if the decoder reports a
    // length of zero.
    at += std::max<std::size_t>(text::decode_utf8(payload, at).length, 1);
    ++characters;
  }
  // Testing the position rather than the count lets a payload of exactly PAYLOAD_PREVIEW_CHARS
  // characters through whole; one character more brings the cut and the suffix.
  if (at >= payload.size()) return std::string(payload);
  std::string preview(payload.substr(0, at));
  preview.append(PAYLOAD_TRUNCATED_SUFFIX);
  return preview;
}

// Returns the outcome together with the provider it came from and the time that attempt took, so
// the caller can attribute the answer correctly after a fallback.
SendOutcome send_with_fallback(const TurnContext& context, const Settings& settings, const ChatRequest& request,
                               std::span<const std::string> context_sources, providers::DeltaSender sender,
                               std::stop_token stop) {
  const ProviderId active = settings.providers.active;
  // Built before the history lock is taken, since building may have to wait for the key. A failure
  // here returns at once and does not lead to the mock.
  auto provider = providers::build_provider(active, settings.providers, *context.secrets_service, stop);
  if (!provider) return SendOutcome{fail(std::move(provider).error()), active, 0};

  auto start = Stopwatch::now();
  // A placeholder: each path below either overwrites it or returns.
  Result<ChatOutcome> outcome = fail(TavikError::cancelled());
  // A refusal becomes the outcome instead of returning at once, so it passes through the same
  // scrubbing and fallback test as a failed stream. Nothing is recorded for it.
  if (auto ready = ready_to_send(**provider); !ready) {
    outcome = fail(std::move(ready).error());
  } else {
    // Recording has to succeed before streaming begins; if the row cannot be written, the request
    // is not sent.
    if (auto recorded = record_unless_stopped(context, settings, **provider, request, context_sources, stop); !recorded)
      return SendOutcome{fail(std::move(recorded).error()), active, 0};
    // Restarted so that the latency leaves out the wait for the lock and the insert.
    start = Stopwatch::now();
    // The sender is not moved here because the mock may still need it below.
    outcome = (*provider)->stream_chat(request, sender, stop);
  }
  // Has to run before the reset, as the key to scrub out of the error text is obtained from the
  // provider.
  if (!outcome) outcome = fail(privacy::scrub_provider_error(std::move(outcome).error(), (*provider)->sent_key()));
  // This resets the owning pointer inside the Result, which destroys the provider before any
  // fallback begins.
  provider->reset();

  const bool offline = !outcome && outcome.error().kind() == ErrorKind::Network;
  // Three things must hold for the mock to step in: a network error, the setting switched on and
  // no stop request. Otherwise the first outcome is returned as it is, whether answer or error.
  if (!offline || !settings.providers.fallback_to_mock_when_offline || stop.stop_requested())
    return SendOutcome{std::move(outcome), active, whole_milliseconds_since(start)};

  log::warn(kLogTarget, "agent.provider.offline_falling_back_to_mock");
  auto mock = providers::build_provider(ProviderId::Mock, settings.providers, *context.secrets_service);
  if (!mock) return SendOutcome{fail(std::move(mock).error()), ProviderId::Mock, 0};
  // The clock starts again, so the reported latency is the mock's own and excludes the failed
  // attempt.
  start = Stopwatch::now();
  outcome = (*mock)->stream_chat(request, std::move(sender), stop);
  return SendOutcome{std::move(outcome), ProviderId::Mock, whole_milliseconds_since(start)};
}

// Failures up to the storing of the question leave no message row behind; later ones leave the
// question in the session without an answer. Errors are returned, and the closing update is left
// to the caller.
Result<AnsweredTurn> run_turn(const TurnContext& context, const Settings& settings, std::string_view turn_id,
                              const TurnRequest& request, providers::DeltaSender sender, EventSink& events,
                              std::stop_token stop) {
  db::Db& db = *context.db;
  TAVIK_TRY_VOID(privacy::gate(*context.privacy, settings));
  if (text::is_blank(request.question)) return fail(TavikError::invalid_input("Ask something first."));

  // Read before the new question is inserted, otherwise the question would appear in the prompt
  // twice.
  std::vector<db::StoredMessage> rows = TAVIK_TRY(db::recent_messages(db, request.session_id, HISTORY_MESSAGE_LIMIT));
  // The rows arrive newest first, while assemble_prompt expects the oldest first.
  std::reverse(rows.begin(), rows.end());

  // One list of pattern names for everything the turn sends, in the order it is sent.
  const bool redact = settings.privacy.redact_secrets;
  std::vector<std::string> redactions;
  // Redaction works on the text bound for the prompt; request.question stays unchanged and is what
  // gets stored and used for the title below.
  std::string question = privacy::redact_secrets(redact, request.question, redactions);
  std::vector<ChatMessage> history;
  history.reserve(rows.size());
  for (db::StoredMessage& row : rows) {
    auto message = db::history_message_for_prompt(row);
    if (!message) continue;
    message->content = privacy::redact_secrets(redact, std::move(message->content), redactions);
    history.push_back(std::move(*message));
  }
  std::optional<std::string> turn_context;
  if (request.context) turn_context = privacy::redact_secrets(redact, *request.context, redactions);

  // Fixed before the budget: they say what the turn drew on, even when the budget later leaves it out.
  std::vector<std::string> sources{"question"};
  // Has to be tested before history is moved into assemble_prompt. A first question with context
  // yields "question" and "transcript".
  if (!history.empty()) sources.emplace_back("conversation");
  if (request.context) sources.emplace_back("transcript");

  AssembledPrompt prompt =
      assemble_prompt(request.mode, request.style, std::move(question), std::move(turn_context), std::move(history));
  const ModelChoice choice = choose_model(settings.providers, request.style);

  (void)emit(events, turn_update::Started{
                         .turn_id = std::string(turn_id),
                         .session_id = request.session_id,
                         .provider = settings.providers.active,
                         .model = choice.model,
                         .context_sources = sources,
                         .redactions = redactions,
                         .dropped_messages = prompt.dropped_messages,
                         .question_truncated = prompt.question_truncated,
                         .estimated_prompt_tokens = prompt.estimated_prompt_tokens,
                     });

  // Stored ahead of the request, so the question survives a failed or stopped send. If the insert
  // fails, the turn ends with nothing sent.
  TAVIK_TRY_VOID(db::insert_message(db, db::StoredMessage{.id = new_uuid(),
                                                          .session_id = request.session_id,
                                                          .role = Role::User,
                                                          .content = request.question,
                                                          .created_at = now_text(db)}));
  TAVIK_TRY_VOID(db::title_session_if_untitled(db, request.session_id, text::trim_white_space(request.question)));

  // An abort that came before the request: nothing is sent and nothing recorded.
  if (stop.stop_requested()) return fail(TavikError::cancelled());
  // Only the message list is moved out of prompt; its dropped_messages count is read again for the
  // final log entry.
  const ChatRequest chat{.messages = std::move(prompt.messages),
                         .model = choice.model,
                         .temperature = choice.temperature,
                         .max_tokens = choice.max_tokens};
  SendOutcome sent = send_with_fallback(context, settings, chat, sources, std::move(sender), stop);
  // The abort cut the stream: the turn ends here, without touching the session or logging.
  if (!sent.outcome && stop.stop_requested()) return fail(std::move(sent.outcome).error());

  // The session is touched whether or not an answer came, but the result is held until the outcome
  // is known. After a failed send a touch error is returned in place of the provider's; after an
  // answer it is merely logged.
  auto touched = db::touch_session(db, request.session_id);
  if (!sent.outcome) {
    if (!touched) return fail(std::move(touched).error());
    const TavikError& error = sent.outcome.error();
    const std::string message = error.message();
    log::warn(kLogTarget, "agent.turn.failed", {{"error", message}, {"kind", debug_name(error.kind())}});
    return fail(std::move(sent.outcome).error());
  }
  if (!touched) log_bookkeeping_failure("touch_session", touched.error());

  ChatOutcome& outcome = *sent.outcome;
  // After a fall-back the answer is the mock's, and is attributed to it.
  const std::string label(provider_label(sent.provider));
  const std::string model = sent.provider == ProviderId::Mock ? std::string(providers::kMockModel) : chat.model;
  const auto latency = static_cast<std::int64_t>(sent.latency_ms);
  // The answer's text is lent to the stored row and taken back, never copied: it can be tens of megabytes.
  db::StoredMessage answer{.id = new_uuid(),
                           .session_id = request.session_id,
                           .role = Role::Assistant,
                           .content = std::move(outcome.text),
                           .created_at = now_text(db),
                           .provider = label,
                           .model = model,
                           .latency_ms = latency,
                           .stop_reason = outcome.stop_reason};
  auto stored = db::insert_message(db, answer);
  // The text is taken back before the insert result is checked, so outcome is whole again
  // whichever way the insert went.
  outcome.text = std::move(answer.content);
  // Unlike touching the session or recording usage, failing to store the answer fails the turn.
  TAVIK_TRY_VOID(std::move(stored));
  const TokenUsage usage = token_usage(outcome.usage);
  // Moving the id is fine at this point because the answer row is already written; the usage row
  // refers to it through message_id.
  auto stored_usage = db::insert_usage(db, db::UsageRecord{.session_id = request.session_id,
                                                           .message_id = std::move(answer.id),
                                                           .provider = label,
                                                           .model = model,
                                                           .prompt_tokens = usage.prompt_tokens,
                                                           .completion_tokens = usage.completion_tokens,
                                                           .total_tokens = usage.total_tokens,
                                                           .latency_ms = latency});
  if (!stored_usage) log_bookkeeping_failure("insert_usage", stored_usage.error());

  log::info(kLogTarget, "agent.turn.completed",
            {{"provider", label},
             {"model", model},
             {"duration_ms", sent.latency_ms},
             {"dropped_messages", prompt.dropped_messages}});
  return AnsweredTurn{.outcome = std::move(outcome), .provider = sent.provider, .model = model};
}

// Owns the order of a turn's updates: the forwarder runs beside run_turn, is joined, and only then
// does the closing update go out, followed by the release of the active turn.
void run_turn_task(TurnInputs inputs, std::shared_ptr<EventSink> events, AppState& state, std::stop_token stop) {
  // Aborted before it began: a turn that never ran leaves no trace.
  if (stop.stop_requested()) return;
  auto [sender, receiver] = runtime::Channel<providers::StreamDelta>::open(TURN_CHANNEL_CAPACITY);
  // The task's own stop token is ignored in favour of the turn's. The events pointer and the turn
  // id are copied into the lambda because both are used again after the join.
  runtime::Task forwarder = runtime::Task::spawn(
      [receiver = std::move(receiver), events, turn_id = inputs.turn_id, stop](std::stop_token) mutable {
        forward_turn_deltas(std::move(receiver), std::move(events), std::move(turn_id), stop);
      });

  // The sender must be moved: an end kept alive in this function would keep the channel open and
  // leave the join below waiting.
  Result<AnsweredTurn> answered =
      run_turn(inputs.context, inputs.settings, inputs.turn_id, inputs.request, std::move(sender), *events, stop);
  // Every sending end is gone now, so the forwarder drains what is queued and ends; the closing update must
  // follow the last piece.
  forwarder.join();
  // A stop seen here suppresses the closing update and the finish call, even if the answer had
  // already arrived complete.
  if (stop.stop_requested()) return;

  if (answered) {
    ChatOutcome& outcome = answered->outcome;
    (void)emit(*events, turn_update::Completed{.turn_id = inputs.turn_id,
                                               .text = std::move(outcome.text),
                                               .stop_reason = std::move(outcome.stop_reason),
                                               .usage = token_usage(outcome.usage),
                                               .provider = answered->provider,
                                               .model = std::move(answered->model)});
  } else {
    (void)emit(*events, turn_update::Failed{.turn_id = inputs.turn_id, .error = std::move(answered).error()});
  }
  state.finish_active_turn(inputs.turn_id);
}

}  // namespace tavik::agent
