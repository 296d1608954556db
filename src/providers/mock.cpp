/*
 * Provides a chat provider that works without any network, for running the rest of the program
 * against predictable output. stream_chat builds the whole answer from the request, cuts it into
 * word-sized pieces and sends them one at a time with a pause before each. The usage figures it
 * returns are word counts, not real tokens. Cutting and counting share one UTF-8 walk, so both
 * agree on what white space is.
 */
#include "providers/mock.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "runtime/timer.hpp"

namespace tavik::providers {
namespace {

// Walks the text character by character; a malformed byte counts as one character that is not white space.
template <typename Visit>
void for_each_character(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = text::decode_utf8(text, at);
    // At least one byte is consumed per step, so the walk ends even if the decoder reports a
    // length of zero.
    const std::size_t length = std::max<std::size_t>(decoded.length, 1);
    visit(text.substr(at, length), decoded.valid && text::is_white_space(decoded.code_point));
    at += length;
  }
}

}  // namespace

ProviderModelInfo MockProvider::model_info() const {
  return ProviderModelInfo{.model = std::string(kMockModel),
                           .context_window = kMockContextWindow,
                           .flag_a = false,
                           .flag_b = false,
                           .provider = ProviderId::Mock};
}

ProviderHealth MockProvider::health_check(std::stop_token) const {
  return ProviderHealth{.provider = ProviderId::Mock,
                        .reachable = true,
                        .latency_ms = 0,
                        .detail = "Ready — offline, no network access",
                        .model = std::string(kMockModel)};
}

Result<std::vector<AvailableModel>> MockProvider::list_models(std::stop_token) const {
  return std::vector<AvailableModel>{
      {.id = std::string(kMockModel), .owned_by = std::string(kMockOwner), .context_window = kMockContextWindow}};
}

std::string mock_answer(const ChatRequest& request) {
  std::string_view question;
  // Searches from the back, so the newest user message is quoted even when other messages follow
  // it.
  const auto last_user = std::find_if(request.messages.rbegin(), request.messages.rend(),
                                      [](const ChatMessage& message) { return message.role == Role::User; });
  if (last_user != request.messages.rend()) question = text::trim_white_space(last_user->content);
  // Covers both a request without a user message and one whose last user message is only white
  // space.
  if (question.empty()) question = "(no question)";
  // System messages are left out: one system, two user and one assistant message count as 3.
  const auto conversation = std::count_if(request.messages.begin(), request.messages.end(),
                                          [](const ChatMessage& message) { return message.role != Role::System; });
  return fmt::format(
      "**Mock provider** — no request left this machine.\n"
      "\n"
      "You asked: _{}_\n"
      "\n"
      "This is the offline provider, so the answer is canned. The rest of the pipeline is real: your prompt was "
      "built, budgeted, and streamed back token by token.\n"
      "\n"
      "- Model: `{}`\n"
      "- Conversation turns in context: {}\n"
      "- Output budget: {} tokens\n"
      "\n"
      "Add a Groq API key in **Settings → AI Models** to get real answers.",
      question, request.model, conversation, request.max_tokens);
}

std::vector<std::string> mock_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  // True while the current piece ends in white space; the next visible character then starts a new
  // piece. "a  b c" gives "a  ", "b " and "c". White space at the very start has no word before it
  // and becomes a piece of its own: " a" gives " " and "a".
  bool trailing_space = false;
  for_each_character(text, [&](std::string_view character, bool white_space) {
    if (white_space) {
      current.append(character);
      trailing_space = true;
      return;
    }
    if (trailing_space && !current.empty()) {
      pieces.push_back(std::move(current));
      current.clear();
      trailing_space = false;
    }
    current.append(character);
  });
  // The last piece has no following word to push it out, so it is added here; an empty text gives
  // no pieces.
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::uint32_t count_words(std::string_view text) {
  std::uint32_t words = 0;
  bool in_word = false;
  for_each_character(text, [&](std::string_view, bool white_space) {
    // Counts only the step from white space, or from the start, into a word, so a run of spaces
    // adds nothing: " a  b " counts 2.
    if (!white_space && !in_word) ++words;
    in_word = !white_space;
  });
  return words;
}

Result<ChatOutcome> MockProvider::stream_chat(ChatRequest request, DeltaSender sender, std::stop_token stop) const {
  const std::string answer = mock_answer(request);
  std::string gathered;
  gathered.reserve(answer.size());
  // Longer than a year is "until stopped"; capping first keeps the conversion to the timer's unit in range.
  const auto pause = std::min<std::chrono::milliseconds>(token_delay_, std::chrono::hours(24 * 366));
  for (std::string& piece : mock_pieces(answer)) {
    // With no delay the timer is skipped altogether. A false result from the wait means the stop
    // came first, and the call ends as cancelled.
    if (token_delay_.count() > 0 && !runtime::sleep_for(pause, stop)) return fail(TavikError::cancelled());
    // Must come before the send, which moves the piece away.
    gathered.append(piece);
    // Any outcome other than Sent ends the call as cancelled, and the text gathered so far is
    // dropped.
    if (sender.send(stream_delta::Content{std::move(piece)}, stop) != runtime::SendStatus::Sent)
      return fail(TavikError::cancelled());
  }
  sender.release();

  std::uint32_t prompt_words = 0;
  // Messages of every role count towards the prompt, system messages included, unlike the turn
  // count shown in the answer.
  for (const ChatMessage& message : request.messages) prompt_words += count_words(message.content);
  const std::uint32_t answer_words = count_words(gathered);
  return ChatOutcome{
      .text = std::move(gathered),
      .stop_reason = "stop",
      .usage = ApiUsage{prompt_words, answer_words, prompt_words + answer_words},
  };
}

}  // namespace tavik::providers
