/*
 * Classifies transcribed text by fixed phrase tables: whether it is noise to drop, whether it asks
 * something, and which answer mode suits it. The public functions lower-case the text and compare
 * it with their tables by whole-text equality, prefix, suffix or whole-word search. is_question
 * asks is_backchannel first; the other tests stand alone. The only shared state is the constant
 * tables, so calls may come in any order. Matching is byte for byte, so table entries must be
 * lower-case.
 */
#include "audio/question.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace tavik::audio {
namespace {

// Compared with the whole trimmed text, so "thank you" is dropped but "thank you for coming" is
// kept.
constexpr std::array<std::string_view, 11> HALLUCINATION_PHRASES{
    "you",
    "thank you",
    "thanks for watching",
    "thank you for watching",
    "please subscribe",
    "subscribe to my channel",
    "bye",
    "silence",
    "blank_audio",
    "music",
    "applause",
};

constexpr std::array<std::string_view, 26> BACKCHANNEL_WORDS{
    "mm",    "mmm",  "mhm",    "mm-hmm", "uh-huh", "uh huh", "yeah",  "yep",     "yes",     "no",  "nope", "ok", "okay",
    "right", "sure", "got it", "i see",  "cool",   "nice",   "great", "perfect", "exactly", "hmm", "huh",  "oh", "ah",
};

// The array size must equal the number of entries: a larger one still compiles and leaves empty
// strings, and every text ends with an empty string.
constexpr std::array<std::string_view, 10> TAG_ENDINGS{
    "right?",        "correct?",  "yes?",       "no?",      "makes sense?",
    "any thoughts?", "thoughts?", "your take?", "go ahead", "over to you",
};

constexpr std::array<std::string_view, 49> QUESTION_OPENERS{
    "what",       "why",       "how",      "when",      "where",      "who",       "whom",
    "whose",      "which",     "can you",  "could you", "would you",  "will you",  "do you",
    "did you",    "are you",   "were you", "have you",  "has anyone", "is there",  "are there",
    "is it",      "does it",   "should i", "would it",  "tell me",    "explain",   "describe",
    "walk me",    "talk me",   "give me",  "show me",   "suppose",    "imagine",   "consider",
    "let us say", "let's say", "say you",  "write a",   "write me",   "implement", "design a",
    "design me",  "solve",     "reverse",  "given an",  "given a",    "find the",  "return the",
};

constexpr std::array<std::string_view, 53> TECHNICAL_TERMS{
    "algorithm",    "function", "implement",      "complexity",  "big o",       "runtime",    "array",
    "linked list",  "hash map", "hashmap",        "binary tree", "recursion",   "sort",       "search",
    "pointer",      "compile",  "debug",          "stack trace", "exception",   "api",        "endpoint",
    "database",     "sql",      "query",          "index",       "schema",      "cache",      "thread",
    "concurrency",  "async",    "race condition", "deadlock",    "memory leak", "refactor",   "unit test",
    "code",         "class",    "method",         "variable",    "syntax",      "typescript", "javascript",
    "python",       "rust",     "java",           "golang",      "react",       "docker",     "kubernetes",
    "microservice", "latency",  "throughput",     "scale",
};

// Removes every leading and trailing byte found in `set` (ASCII characters only, so no character is split).
std::string_view trim_ascii(std::string_view text, std::string_view set) {
  const auto begin = text.find_first_not_of(set);
  // Without this check, text made up only of `set` characters would reach substr with npos, which
  // throws.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  return std::ranges::find(table, text) != table.end();
}

// Alphabetic, or of a numeric general category (Nd, Nl, No). A malformed byte is neither.
bool is_alphanumeric(const text::Decoded& decoded) {
  if (!decoded.valid) return false;
  const auto code_point = static_cast<UChar32>(decoded.code_point);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  // The numeric categories add characters that are not alphabetic, such as "7" or "²".
  const auto category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool alphanumeric_at(std::string_view text, std::size_t at) {
  return at < text.size() && is_alphanumeric(text::decode_utf8(text, at));
}

// Whether the character that ends right before `end` is alphanumeric.
bool alphanumeric_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, four bytes at most, the
  // longest UTF-8 character. For "é" (C3 A9) it passes A9 and stops at C3.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return false;
  const text::Decoded decoded = text::decode_utf8(text, start);
  // The decoded character must end exactly at `end`; a stray continuation byte after "a" gives
  // length 1 against a distance of 2, so the answer is false.
  return decoded.length == end - start && is_alphanumeric(decoded);
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded decoded = text::decode_utf8(text, at);
    const bool blank = decoded.valid && text::is_white_space(decoded.code_point);
    if (!blank && !in_word) ++words;
    in_word = !blank;
    // The loop ends only because decode_utf8 reports a length of at least 1, for malformed bytes
    // too.
    at += decoded.length;
  }
  return words;
}

bool has_tag_ending(std::string_view lower) {
  // When nothing but "." and "!" is there, npos + 1 wraps to 0 and `end` is empty.
  const std::string_view end = lower.substr(0, lower.find_last_not_of(".!") + 1);
  return std::ranges::any_of(TAG_ENDINGS, [&](std::string_view ending) { return end.ends_with(ending); });
}

bool opens_with_question(std::string_view lower) {
  return std::ranges::any_of(QUESTION_OPENERS, [&](std::string_view opener) {
    // The boundary check keeps "whatever" from matching "what", while "what's" still does.
    return lower.starts_with(opener) && !alphanumeric_at(lower, opener.size());
  });
}

// An occurrence of `term` with no letter or digit touching it on either side.
bool contains_whole_word(std::string_view text, std::string_view term) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t at = text.find(term, start);
    if (at == std::string_view::npos) return false;
    if (!alphanumeric_before(text, at) && !alphanumeric_at(text, at + term.size())) return true;
    // A rejected occurrence does not end the search: in "capital api" the "api" at 1 touches
    // letters, the one at 8 matches.
    start = at + 1;
  }
  return false;
}

}  // namespace

bool transcribe::is_hallucination(std::string_view text) {
  // Closing punctuation goes first, so "[Music]." reaches the bracket test below as "[music]".
  const std::string lower = text::to_lower(trim_ascii(text::trim_white_space(text), ".!?,"));
  if (lower.empty()) return true;
  const char first = lower.front();
  const char last = lower.back();
  if ((first == '(' && last == ')') || (first == '*' && last == '*') || (first == '[' && last == ']')) return true;
  return is_one_of(lower, HALLUCINATION_PHRASES);
}

bool question::is_backchannel(std::string_view text) {
  // The space in the set lets trimming pass through mixed runs, as in "yeah . !".
  return is_one_of(text::to_lower(trim_ascii(text::trim_white_space(text), ".,!? ")), BACKCHANNEL_WORDS);
}

bool question::is_question(std::string_view text) {
  // Must come before the question mark test, or "okay?" would count as a question.
  if (is_backchannel(text)) return false;
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return false;
  if (trimmed.find('?') != std::string_view::npos) return true;
  const std::string lower = text::to_lower(trimmed);
  // "why not" stops here with two words; "why not today" goes on and matches the opener "why".
  if (count_words(lower) < 3) return false;
  return has_tag_ending(lower) || opens_with_question(lower);
}

Mode question::suggest_mode(std::string_view text) {
  // No trimming is needed, since a term may stand anywhere in the text.
  const std::string lower = text::to_lower(text);
  const bool technical =
      std::ranges::any_of(TECHNICAL_TERMS, [&](std::string_view term) { return contains_whole_word(lower, term); });
  return technical ? Mode::Coding : Mode::Meeting;
}

}  // namespace tavik::audio
