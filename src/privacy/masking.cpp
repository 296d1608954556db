#include "privacy/masking.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"

namespace tavik::privacy {
namespace {

constexpr std::string_view kTarget = "tavik_lib::privacy::masking";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

using Exemption = bool (*)(std::string_view);

// One row of the masking table. A row with a `closing` expression masks blocks: from each match of
// `expression` to the nearest following match of `closing`.
struct RedactionPattern {
  std::string_view name;
  Code expression;
  Code closing;
  std::uint32_t replaced_group = 0;  // 0: the whole match
  Exemption exemption = nullptr;
  std::string marker;
};

// Every expression is written so that one search is linear in the text: repeats are followed by something
// they cannot match (so they never give back), and where a failed attempt would otherwise be retried from
// each later position of the same run, (*SKIP) resumes the search after that run, since every start inside
// it reaches the same end and fails the same way. Blocks are found with two searches instead of a lazy
// repeat, which would rescan the rest of the text from every unterminated begin marker.
struct RowSource {
  std::string_view name;
  std::string_view expression;
  std::string_view closing;
  std::uint32_t replaced_group;
  Exemption exemption;
};

constexpr std::array<std::string_view, 13> kNames{
    "private-key-block", "groq-key",          "xai-key",           "anthropic-key", "openai-key",
    "github-token",      "aws-access-key-id", "google-api-key",    "slack-token",   "jwt",
    "bearer-token",      "credentialed-url",  "secret-assignment",
};

// A key word then its value, in the forms of source code, shell, YAML and JSON (`password = …`, `TOKEN := …`,
// `"api_key": "…"`), or an XML element (`<password>…</password>`). Both forms capture the value as group 1
// (a branch reset), so one exemption test judges them alike. The value starts on the line of its sign: a
// colon ending a line of code (`if password == confirm_password:`) is not followed by a secret.
std::string_view secret_assignment_expression() {
  static const std::string expression = [] {
    const std::string word =
        "(?:api[_-]?key|secret[_-]?key|client[_-]?secret|access[_-]?token|auth[_-]?token"
        "|password|passwd|pwd|secret|token)";
    return std::string(R"((?i)(?|(?<![A-Za-z0-9]))") + word + R"(["']?+\s*+(?::=|[:=])\h*+["']?+([^\s"',;{}]{6,}))" +
           "|<" + word + R"(>\s*+([^\s<]{6,}+)\s*+</)" + word + ">)";
  }();
  return expression;
}

const std::array<RowSource, 13>& row_sources() {
  static const std::array<RowSource, 13> rows{{
      {kNames[0], R"(-----BEGIN[A-Z ]*PRIVATE KEY-----)", R"(-----END[A-Z ]*PRIVATE KEY-----)", 0, nullptr},
      {kNames[1], R"(\bgsk_[A-Za-z0-9]{20,})", {}, 0, nullptr},
      {kNames[2], R"(\bxai-[A-Za-z0-9_-]{20,})", {}, 0, nullptr},
      {kNames[3], R"(\bsk-ant-[A-Za-z0-9_-]{20,})", {}, 0, nullptr},
      {kNames[4], R"(\bsk-[A-Za-z0-9_-]{20,})", {}, 0, nullptr},
      {kNames[5], R"(\bgh[pousr]_[A-Za-z0-9]{30,})", {}, 0, nullptr},
      {kNames[6], R"(\bAKIA[0-9A-Z]{16}\b)", {}, 0, nullptr},
      {kNames[7], R"(\bAIza[0-9A-Za-z_-]{35}\b)", {}, 0, nullptr},
      {kNames[8], R"(\bxox[baprs]-[A-Za-z0-9-]{10,})", {}, 0, nullptr},
      {kNames[9], R"(\beyJ[A-Za-z0-9_-]{8,}+(*SKIP)\.[A-Za-z0-9_-]{8,}+\.[A-Za-z0-9_-]{8,})", {}, 0, nullptr},
      {kNames[10], R"((?i)\bbearer\s++([A-Za-z0-9._-]{20,}))", {}, 1, nullptr},
      {kNames[11], R"((?i)\b([a-z][a-z0-9+.\-]*+(*SKIP)://[^\s:/@]++):([^\s@/]{3,}+)@)", {}, 2, nullptr},
      {kNames[12], secret_assignment_expression(), {}, 1, looks_like_secret_value},
  }};
  return rows;
}

// The expressions are fixed: one that does not compile is a defect of this file, caught by every test run.
Code compile_pattern(std::string_view source) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                          &error_code, &error_offset, nullptr));
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error_code, message.data(), message.size());
    std::fprintf(stderr, "masking expression %.*s does not compile at %zu: %s\n", static_cast<int>(source.size()),
                 source.data(), static_cast<std::size_t>(error_offset), reinterpret_cast<const char*>(message.data()));
    std::abort();
  }
  // Without JIT the interpreter gives the same answers, only slower.
  (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

std::vector<RedactionPattern> build_patterns() {
  std::vector<RedactionPattern> table;
  table.reserve(row_sources().size());
  for (const auto& row : row_sources()) {
    table.push_back(RedactionPattern{
        .name = row.name,
        .expression = compile_pattern(row.expression),
        .closing = row.closing.empty() ? Code() : compile_pattern(row.closing),
        .replaced_group = row.replaced_group,
        .exemption = row.exemption,
        .marker = fmt::format("[redacted:{}]", row.name),
    });
  }
  return table;
}

const std::vector<RedactionPattern>& patterns() {
  static const std::vector<RedactionPattern> table = build_patterns();
  return table;
}

// The expressions are linear, so the engine's work limits would only ever cut a long but sound scan short.
// Never changed after it is made, so all threads share it.
pcre2_match_context* match_context() {
  static const MatchContext context = [] {
    MatchContext made(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(made.get(), std::numeric_limits<std::uint32_t>::max());
    pcre2_set_depth_limit(made.get(), std::numeric_limits<std::uint32_t>::max());
    return made;
  }();
  return context.get();
}

// The offset of the first byte that does not start a valid UTF-8 sequence, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view input) {
  std::size_t at = 0;
  while (at < input.size()) {
    // Plain ASCII dominates prompts: skip it eight bytes at a time.
    if (at + 8 <= input.size()) {
      std::uint64_t block = 0;
      std::memcpy(&block, input.data() + at, sizeof block);
      if ((block & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    const text::Decoded decoded = text::decode_utf8(input, at);
    if (!decoded.valid) return at;
    at += decoded.length;
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view input, std::size_t first_bad) {
  std::string out(input.substr(0, first_bad));
  out.reserve(input.size() + 16);
  for (std::size_t at = first_bad; at < input.size();) {
    const text::Decoded decoded = text::decode_utf8(input, at);
    if (decoded.valid)
      out.append(input.substr(at, decoded.length));
    else
      text::append_utf8(out, 0xFFFD);
    at += decoded.length;
  }
  return out;
}

// Runs `code` from `from`; true with the match in `data`, false when nothing more matches. Any other outcome
// (the engine failing) is reported in `failed`.
bool find(const pcre2_code* code, std::string_view text, std::size_t from, pcre2_match_data* data, int& failed) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK,
                             data, match_context());
  if (rc >= 0) return true;
  if (rc != PCRE2_ERROR_NOMATCH) failed = rc;
  return false;
}

// The start of the next search after a match that ended at `end` (a match never is empty; this guards anyway).
std::size_t next_start(std::string_view input, std::size_t start, std::size_t end) {
  if (end > start) return end;
  if (end >= input.size()) return input.size() + 1;
  return end + text::decode_utf8(input, end).length;
}

// A stretch of the text that a row replaces by its marker.
struct Cut {
  std::size_t start;
  std::size_t end;
  std::size_t landing = 0;  // where the kept text after the cut lands once the row is applied
};

// Used only if the engine fails: everything from `from` on is masked, so no unmasked text ever leaves.
void fail_closed(const RedactionPattern& row, int error, std::size_t text_size, std::size_t from,
                 std::vector<Cut>& cuts) {
  std::array<PCRE2_UCHAR, 256> message{};
  pcre2_get_error_message(error, message.data(), message.size());
  log::error(kTarget, "privacy.redact.failed",
             {{"pattern", row.name}, {"error", std::string_view(reinterpret_cast<const char*>(message.data()))}});
  const std::size_t masked_up_to = cuts.empty() ? 0 : cuts.back().end;
  cuts.push_back(Cut{.start = std::min(std::max(from, masked_up_to), text_size), .end = text_size});
}

// Finds, in order and without overlap, the stretches `row` replaces.
void find_cuts(const RedactionPattern& row, std::string_view view, pcre2_match_data* data, std::vector<Cut>& cuts) {
  int failed = 0;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  cuts.clear();
  std::size_t from = 0;
  while (from <= view.size() && find(row.expression.get(), view, from, data, failed)) {
    const std::size_t start = ovector[0];
    std::size_t end = ovector[1];
    Cut cut{.start = start, .end = end};
    if (row.closing != nullptr) {
      // A block without its closing marker ends the row: no later opening marker can find one either.
      if (!find(row.closing.get(), view, end, data, failed)) break;
      end = cut.end = ovector[1];
    } else if (row.replaced_group != 0) {
      cut = Cut{.start = ovector[2 * row.replaced_group], .end = ovector[2 * row.replaced_group + 1]};
      if (cut.start == PCRE2_UNSET ||
          (row.exemption != nullptr && !row.exemption(view.substr(cut.start, cut.end - cut.start)))) {
        from = next_start(view, start, end);
        continue;
      }
    }
    cuts.push_back(cut);
    from = next_start(view, start, end);
  }
  if (failed != 0) fail_closed(row, failed, view.size(), from, cuts);
}

// Replaces every cut by `marker` inside the text's own buffer. Rewriting a large text into a new buffer for
// every row that matches costs far more than the search itself (each fresh page is a fault), so the kept
// stretches are moved where they belong instead, and the buffer grows only when the text outgrows it. A stretch
// moving left is moved before the ones after it and a run of stretches moving right from its last, so no
// stretch is overwritten before it has moved; the markers go into the gaps last.
void replace_cuts(std::string& text, std::span<Cut> cuts, std::string_view marker) {
  const std::size_t old_size = text.size();
  std::size_t new_size = old_size;
  for (Cut& cut : cuts) {
    new_size = new_size - (cut.end - cut.start) + marker.size();
    cut.landing = cut.end + new_size - old_size;
  }
  if (new_size > text.capacity()) text.reserve(new_size + new_size / 8);
  if (new_size > old_size) text.resize(new_size);
  char* const base = text.data();

  // Kept stretch i runs from the end of cut i - 1 to the start of cut i (the first from 0, the last to the end).
  const auto source = [&](std::size_t i) { return i == 0 ? std::size_t{0} : cuts[i - 1].end; };
  const auto landing = [&](std::size_t i) { return i == 0 ? std::size_t{0} : cuts[i - 1].landing; };
  const auto length = [&](std::size_t i) { return (i == cuts.size() ? old_size : cuts[i].start) - source(i); };
  const auto move = [&](std::size_t i) { std::memmove(base + landing(i), base + source(i), length(i)); };
  for (std::size_t i = 0; i <= cuts.size();) {
    if (landing(i) <= source(i)) {
      move(i++);
      continue;
    }
    std::size_t last = i;
    while (last < cuts.size() && landing(last + 1) > source(last + 1)) ++last;
    for (std::size_t j = last + 1; j-- > i;) move(j);
    i = last + 1;
  }
  for (const Cut& cut : cuts) std::memcpy(base + cut.landing - marker.size(), marker.data(), marker.size());
  text.resize(new_size);
}

// Applies one row; returns whether it replaced anything.
bool apply_row(const RedactionPattern& row, std::string& text, std::vector<Cut>& cuts, pcre2_match_data* data) {
  find_cuts(row, text, data, cuts);
  if (cuts.empty()) return false;
  replace_cuts(text, cuts, row.marker);
  return true;
}

}  // namespace

std::span<const std::string_view> redaction_pattern_names() { return kNames; }

std::vector<std::string_view> redaction_expressions() {
  std::vector<std::string_view> expressions;
  for (const auto& row : row_sources()) {
    expressions.push_back(row.expression);
    if (!row.closing.empty()) expressions.push_back(row.closing);
  }
  return expressions;
}

bool looks_like_secret_value(std::string_view value) {
  if (value.size() < 8) return false;
  if (value.find_first_of("()$<>{}") != std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 6> references{"process.env", "os.environ", "env.",
                                                              "config.",     "secrets.",   "this."};
  for (const auto prefix : references) {
    if (value.size() < prefix.size()) continue;
    const bool same = std::ranges::equal(value.substr(0, prefix.size()), prefix, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (same) return false;
  }
  const bool plain_word =
      std::ranges::all_of(value, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  return !(value.size() <= 15 && plain_word);
}

std::string redact_secrets(bool enabled, std::string text, std::vector<std::string>& redaction_names) {
  if (!enabled) return text;
  if (const auto bad = first_invalid_utf8(text)) text = replace_invalid_utf8(text, *bad);
  const MatchData data(pcre2_match_data_create(4, nullptr));
  std::vector<Cut> cuts;
  std::vector<std::string_view> recorded;
  for (const auto& row : patterns())
    if (apply_row(row, text, cuts, data.get())) recorded.push_back(row.name);
  for (const auto name : recorded)
    if (std::ranges::find(redaction_names, name) == redaction_names.end()) redaction_names.emplace_back(name);
  return text;
}

}  // namespace tavik::privacy
