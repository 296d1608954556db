#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.hpp"
#include "core/settings.hpp"

namespace tavik::agent {

// The most estimated tokens the prompt may take, per-message overhead included.
inline constexpr std::uint64_t PROMPT_TOKEN_BUDGET = 24000;
// Estimated tokens every message costs on top of its content.
inline constexpr std::uint64_t MESSAGE_TOKEN_OVERHEAD = 4;
// max_tokens of a request when the endpoint sets none, indexed by ResponseStyle
// (instant, concise, normal, detailed).
inline constexpr std::array<std::uint32_t, 4> STYLE_MAX_TOKENS{160, 700, 1600, 4000};
// What a question cut to fit the budget ends with.
inline constexpr std::string_view QUESTION_TRUNCATED_MARKER = "\n\n[question truncated to fit]";
// How many of the newest transcript lines a turn carries.
inline constexpr std::size_t TRANSCRIPT_CONTEXT_LINES = 12;
// Between the screen block and the transcript block of a turn's context.
inline constexpr std::string_view CONTEXT_BLOCK_SEPARATOR = "\n\n---\n\n";

constexpr std::uint32_t style_max_tokens(ResponseStyle style) {
  return STYLE_MAX_TOKENS.at(static_cast<std::size_t>(style));
}

// The fixed instruction texts, already trimmed. Their inner line breaks are CR LF.
std::string_view system_text();
std::string_view mode_text(Mode mode);
// One line, no line break.
std::string_view style_text(ResponseStyle style);

// The system message of a turn: the system text, the mode text and the length instruction, joined by
// bare-LF separators and ending with one LF.
std::string system_message(Mode mode, ResponseStyle style);

// The size measure of the budget: the larger of ceil(characters / 4) and floor(words * 4 / 3), where
// characters are Unicode scalar values and words are runs of non-White_Space characters; 0 only for an
// empty text. A byte that is not part of valid UTF-8 counts as one character of a word.
std::uint64_t estimate_tokens(std::string_view text);

struct AssembledPrompt {
  // System message, kept history (oldest first), context (role user) when kept, question (role user).
  std::vector<ChatMessage> messages;
  // History messages given minus history messages kept.
  std::uint64_t dropped_messages = 0;
  bool question_truncated = false;
  // Sum over `messages` of estimate_tokens(content) + MESSAGE_TOKEN_OVERHEAD.
  std::uint64_t estimated_prompt_tokens = 0;
};

// Builds the message list of a turn within PROMPT_TOKEN_BUDGET. The question is weighed first and is the
// only text ever cut; the context comes next and is kept or dropped whole; history is taken newest first
// until the first message that does not fit, which ends the walk. `history` is oldest first.
AssembledPrompt assemble_prompt(Mode mode, ResponseStyle style, std::string question,
                                std::optional<std::string> context, std::vector<ChatMessage> history);

// One transcribed utterance as the context shows it.
struct TranscriptEntry {
  std::string_view speaker;
  std::string_view text;
};

// The transcript block of a turn's context from the transcript lines, oldest first; only the newest
// TRANSCRIPT_CONTEXT_LINES are used. None when there is no line.
std::optional<std::string> transcript_block(std::span<const TranscriptEntry> lines);

// The screen block of a turn's context, naming where `text` was read; `text` is used as read.
std::string screen_block(std::string_view text, std::optional<std::string_view> app_name,
                         std::optional<std::string_view> window_title);

// A turn's context: the screen block, then the transcript block; none when both are absent.
std::optional<std::string> join_context_blocks(std::optional<std::string> screen,
                                               std::optional<std::string> transcript);

namespace detail {

// The question cut to fit `allowed` estimated tokens with its own overhead: the longest tried prefix
// (allowed x 4 characters, then three quarters of that, and so on) that fits once the marker is added,
// or the marker alone when even the empty prefix does not fit.
std::string cut_question(std::string_view question, std::uint64_t allowed);

}  // namespace detail

}  // namespace tavik::agent
