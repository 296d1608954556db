/*
 * Talks to a chat-completions server over HTTP: lists its models, checks that it answers, and
 * streams a chat reply. Each operation first checks for a required key, then builds its request
 * from the fixed configuration and turns failures into user-facing errors through the failures
 * helpers. In a streamed reply, bytes from the response feed an SSE parser, the parser's events
 * are read as frames, and the resulting pieces go to the caller's channel in one batch per read.
 * The full answer, stop reason and usage are gathered alongside and returned at the end.
 */
#include "providers/openai.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "http/sse.hpp"
#include "providers/failures.hpp"
#include "providers/frames.hpp"
#include "providers/request_body.hpp"

namespace tavik::providers {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::providers::openai";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string label_of(ProviderId provider) { return std::string(provider_label(provider)); }

TavikError stream_failure(std::string_view description) {
  return TavikError::network(fmt::format("the response stream ended unexpectedly: {}", description));
}

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Guards the cast below: a negative count would turn into a huge unsigned number.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// What one stream has gathered so far.
struct StreamState {
  std::string answer;
  // The last finish_reason seen wins; it stays empty if no frame gives one.
  std::optional<std::string> stop_reason;
  std::optional<ApiUsage> usage;
  // Counts over the whole stream; a good frame in between does not reset it.
  std::size_t unparsable_frames = 0;
};

// Done ends the stream normally; failures travel in the Result around this value instead.
enum class FrameStep : std::uint8_t { Continue, Done };

}  // namespace

// Everything up to the first slash after the scheme is kept, so a port stays in: host:8443/v1
// gives host:8443. A URL without a scheme works the same way.
std::string destination_host(std::string_view base_url) {
  if (const auto scheme_end = base_url.find("://"); scheme_end != std::string_view::npos)
    base_url.remove_prefix(scheme_end + 3);
  return std::string(base_url.substr(0, base_url.find('/')));
}

// The path must come without a leading slash, since one is added here: a base ending in "/v1//"
// with the path "models" ends in "/v1/models".
std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/{}", base_url, path);
}

http::Expected<std::shared_ptr<const http::Client>> provider_client(const OpenAiConfig& config) {
  // Seconds beyond what milliseconds can count mean "no limit" in practice; saturate instead of wrapping.
  constexpr std::uint64_t longest_seconds = static_cast<std::uint64_t>(INT64_MAX / 1000);
  // The cap is the largest whole number of seconds whose product with 1000 still fits a signed
  // 64-bit count, so the multiplication below cannot overflow.
  const auto seconds = std::min(config.request_timeout_seconds, longest_seconds);
  return http::Client::build({
      .timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000),
      .connect_timeout = kConnectTimeout,
      .user_agent = std::string(kUserAgent),
  });
}

OpenAiProvider::OpenAiProvider(OpenAiConfig config, std::shared_ptr<const http::Client> client)
    : config_(std::move(config)), client_(std::move(client)) {}

// The context window is left unknown here; this protocol's configuration holds no figure for it.
ProviderModelInfo OpenAiProvider::model_info() const {
  return ProviderModelInfo{.model = config_.model, .context_window = std::nullopt, .provider = config_.provider};
}

// Passes when the provider needs no key, even if none is set.
Result<void> OpenAiProvider::require_api_key() const {
  if (config_.requires_api_key && !config_.api_key)
    return fail(TavikError::provider_unconfigured(label_of(config_.provider), "no API key has been set"));
  return {};
}

// Sends a key whenever there is one, also to a provider that does not require it.
void OpenAiProvider::add_authorization(http::Request& request) const {
  if (config_.api_key) request.headers.push_back({"Authorization", "Bearer " + *config_.api_key});
}

http::Request OpenAiProvider::models_request(std::chrono::milliseconds timeout) const {
  http::Request request{.method = http::Method::Get, .url = endpoint_url(config_.base_url, "models")};
  add_authorization(request);
  // Set per request, so the model list and the health check each keep their own short limit
  // instead of the client's overall time-out.
  request.timeout = timeout;
  return request;
}

// Returns the models ordered by id rather than in the server's order. A missing key, a transport
// failure, an error status and an unreadable body each end the call with an error.
Result<std::vector<AvailableModel>> OpenAiProvider::list_models(std::stop_token stop) const {
  TAVIK_TRY_VOID(require_api_key());
  auto response = client_->send(models_request(config_.model_list_timeout), stop);
  if (!response) return fail(transport_error(std::move(response).error()));
  if (!is_success(response->status()))
    return fail(rejected_response_error(config_.provider, std::move(*response), stop));
  // A longer list is cut and then does not read as a list.
  auto body = response->read_all(stop, kModelListLimit);
  if (!body) return fail(transport_error(std::move(body).error()));
  auto models = parse_model_list(*body);
  // A reply that is not a model list is the client failing to decode it.
  if (!models) return fail(transport_error(http::Error{http::FailureKind::Transfer, models.error().message}));
  // The sort is stable, so entries with the same id keep the order of the reply.
  std::stable_sort(models->begin(), models->end(),
                   [](const AvailableModel& a, const AvailableModel& b) { return a.id < b.id; });
  return std::move(*models);
}

// Reports each failure in the verdict's detail instead of returning an error. Latency is set only
// once a reply has arrived, and reachable is set to true only for a success status.
ProviderHealth OpenAiProvider::health_check(std::stop_token stop) const {
  ProviderHealth verdict{.provider = config_.provider, .model = config_.model};
  if (auto ready = require_api_key(); !ready) {
    verdict.detail = ready.error().message();
    return verdict;
  }
  // Started after the key check, so the latency covers only the request.
  const auto start = std::chrono::steady_clock::now();
  auto response = client_->send(models_request(config_.health_check_timeout), stop);
  if (!response) {
    verdict.detail = transport_error(std::move(response).error()).message();
    return verdict;
  }
  if (is_success(response->status())) {
    // The head is the answer; a models list can be large and is left unread.
    verdict.latency_ms = whole_milliseconds_since(start);
    verdict.reachable = true;
    verdict.detail = "Connected";
    return verdict;
  }
  // For an error status the body is worth reading because it may hold the provider's own message.
  // The latency taken afterwards includes that read.
  const std::string body = response->read_text(stop, kErrorBodyLimit).value_or(std::string());
  verdict.latency_ms = whole_milliseconds_since(start);
  verdict.detail = describe_http_failure(body, response->status());
  return verdict;
}

http::Request OpenAiProvider::chat_request() const {
  http::Request post{.method = http::Method::Post, .url = endpoint_url(config_.base_url, "chat/completions")};
  add_authorization(post);
  post.headers.push_back({"Content-Type", "application/json"});
  return post;
}

// Builds the same request as stream_chat but without the body, and has the HTTP layer check it
// without sending it. Sharing chat_request keeps the URL and headers checked here equal to those
// sent later.
Result<void> OpenAiProvider::ready_to_chat() const {
  TAVIK_TRY_VOID(require_api_key());
  if (auto checked = http::check_request(chat_request()); !checked)
    return fail(transport_error(std::move(checked).error()));
  return {};
}

// Blocks until the stream ends, fails or is stopped, sending pieces as they arrive. On success the
// returned text is the joined content pieces; reasoning is sent to the channel but is not part of
// that text.
Result<ChatOutcome> OpenAiProvider::stream_chat(ChatRequest request, DeltaSender sender, std::stop_token stop) const {
  TAVIK_TRY_VOID(require_api_key());
  http::Request post = chat_request();
  // The key name for the output budget and the stream options differ between servers, so both come
  // from the configuration.
  post.body = chat_request_body(request, config_.token_limit_key, config_.sends_stream_options);

  auto response = client_->send(post, stop);
  if (!response) return fail(transport_error(std::move(response).error()));
  if (!is_success(response->status()))
    return fail(rejected_response_error(config_.provider, std::move(*response), stop));

  StreamState state;
  // The pieces of one read go over the channel together: one lock and at most one wake-up per read, not per
  // piece. Every exit hands over what is gathered first, so the pieces before a failure still go out.
  std::vector<StreamDelta> gathered;
  // Only queues the piece; nothing reaches the channel until hand_over runs after the read.
  const auto deliver = [&](StreamDelta delta) -> Result<void> {
    gathered.push_back(std::move(delta));
    return {};
  };
  const auto hand_over = [&]() -> Result<void> {
    // Anything but Sent means the pieces could not be delivered, and the chat then ends as
    // cancelled.
    if (sender.send_all(gathered, stop) != runtime::SendStatus::Sent) return fail(TavikError::cancelled());
    return {};
  };
  // One event's data: the end marker, nothing, a frame to use, or one more frame that does not read.
  const auto take_event = [&](std::string_view data) -> Result<FrameStep> {
    // Trimmed first, so that an end marker with white space around it is still recognised and a
    // blank event is skipped rather than counted as unreadable.
    data = text::trim_white_space(data);
    if (data == "[DONE]") return FrameStep::Done;
    if (data.empty()) return FrameStep::Continue;
    auto frame = parse_stream_frame(data);
    if (!frame) {
      ++state.unparsable_frames;
      log::warn(kLogTarget, "provider.stream.frame_unparsable", {{"error", json::at_position(frame.error(), data)}});
      // The first 20 unreadable frames are logged and skipped; the 21st fails the answer.
      if (state.unparsable_frames > FRAME_UNPARSABLE_LIMIT)
        return fail(TavikError::provider_failed(label_of(config_.provider), std::nullopt,
                                                "the response stream was unreadable"));
      return FrameStep::Continue;
    }
    // The error came inside a stream whose HTTP status was a success, so no status is given with
    // it.
    if (auto* error = std::get_if<StreamErrorFrame>(&*frame))
      return fail(TavikError::provider_failed(label_of(config_.provider), std::nullopt, std::move(error->message)));
    auto& chunk = std::get<ChatCompletionChunk>(*frame);
    // A chunk without choices is normal, for instance one that carries only the usage.
    if (!chunk.choices.empty()) {
      ChunkChoice& choice = chunk.choices.front();
      ChunkDelta& delta = choice.delta;
      // A present reasoning_content wins, even when empty.
      std::optional<std::string>& reasoning = delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
      if (reasoning && !reasoning->empty()) TAVIK_TRY_VOID(deliver(stream_delta::Reasoning{std::move(*reasoning)}));
      if (delta.content && !delta.content->empty()) {
        // Appended before the next line moves the text into the queue.
        state.answer.append(*delta.content);
        TAVIK_TRY_VOID(deliver(stream_delta::Content{std::move(*delta.content)}));
      }
      if (choice.finish_reason) state.stop_reason = std::move(choice.finish_reason);
    }
    // A later usage replaces an earlier one; figures are not added up.
    if (chunk.usage) state.usage = chunk.usage;
    return FrameStep::Continue;
  };

  http::SseParser events(kStreamLineLimit);
  // One read and the events it completes; Done once the end marker or the end of the body is reached.
  const auto read_step = [&]() -> Result<FrameStep> {
    auto bytes = response->read_some(stop);
    if (!bytes) {
      if (bytes.error().kind == http::FailureKind::Cancelled) return fail(TavikError::cancelled());
      return fail(stream_failure("Transport error: " + bytes.error().description));
    }
    // An empty read marks the end of the body. The parser is then told so, and the events it still
    // holds are taken below before the stream counts as done.
    const bool body_ended = bytes->empty();
    if (body_ended)
      events.end();
    else
      events.feed(*bytes);
    // One read may complete several events or none, so the parser is drained before more bytes are
    // read.
    while (true) {
      auto event = events.next();
      if (!event) {
        // An over-long line is reported as the provider's failure; bad UTF-8 and parse errors
        // below count as a broken stream and become network errors.
        if (event.error().kind == http::SseFailure::TooLong)
          return fail(TavikError::provider_failed(label_of(config_.provider), std::nullopt,
                                                  "the response stream sent " + event.error().description));
        const char* prefix = event.error().kind == http::SseFailure::Utf8 ? "UTF8 error: " : "Parse error: ";
        return fail(stream_failure(prefix + event.error().description));
      }
      if (!*event) break;
      // Nothing after the end marker is read.
      if (TAVIK_TRY(take_event((*event)->data)) == FrameStep::Done) return FrameStep::Done;
    }
    // A body that ends without the end marker also finishes the answer.
    return body_ended ? FrameStep::Done : FrameStep::Continue;
  };
  while (true) {
    auto step = read_step();
    // Runs before the step's result is looked at, so pieces gathered ahead of a failure are still
    // sent.
    auto handed = hand_over();
    // The read's own failure comes before a failed hand-over, so the caller learns the first
    // cause.
    if (!step) return fail(std::move(step).error());
    TAVIK_TRY_VOID(std::move(handed));
    if (*step == FrameStep::Done) break;
  }
  // The sending end goes with this call, so the forwarder can finish once the caller's end goes too.
  sender.release();
  return ChatOutcome{std::move(state.answer), std::move(state.stop_reason), std::move(state.usage)};
}

}  // namespace tavik::providers
