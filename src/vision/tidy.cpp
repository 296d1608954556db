/*
 * Goes through recognised text once, line by line, and joins the lines worth keeping. The length
 * limit is applied to the joined result, so dropped lines use up none of it. Lengths are counted
 * in characters while cuts are made at byte offsets found by decoding, which keeps a cut out of
 * the middle of a character.
 */
#include "vision/tidy.hpp"

#include "core/text.hpp"

namespace tavik::vision::screen {
namespace {

// The line without white space at its end; leading white space stays (it carries indentation).
std::string_view trim_end(std::string_view line) {
  std::size_t kept = 0;
  for (std::size_t at = 0; at < line.size();) {
    const text::Decoded decoded = text::decode_utf8(line, at);
    at += decoded.length;
    // An undecodable byte counts as visible, so only white space behind it is cut.
    if (!decoded.valid || !text::is_white_space(decoded.code_point)) kept = at;
  }
  return line.substr(0, kept);
}

// The byte offset where the last `count` characters of `text` begin.
std::size_t start_of_last_characters(std::string_view text, std::size_t count) {
  const std::size_t total = text::count_characters(text);
  std::size_t skip = total > count ? total - count : 0;
  std::size_t at = 0;
  for (; skip > 0 && at < text.size(); --skip) at += text::decode_utf8(text, at).length;
  return at;
}

}  // namespace

std::string tidy_text(std::string_view raw) {
  std::string joined;
  joined.reserve(raw.size());
  std::size_t begin = 0;
  while (begin < raw.size()) {
    const std::size_t newline = raw.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? raw.size() : newline;
    std::string_view line = raw.substr(begin, end - begin);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    begin = newline == std::string_view::npos ? raw.size() : newline + 1;

    line = trim_end(line);
    // Both ends are trimmed for the count only: four spaces and "x" count 1 and go, four spaces
    // and "ab" count 2 and stay indented.
    if (text::count_characters(text::trim_white_space(line)) < kMinScreenLineChars) continue;
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  if (text::count_characters(joined) <= kMaxScreenTextChars) return joined;
  return "\u2026\n" + joined.substr(start_of_last_characters(joined, kMaxScreenTextChars));
}

}  // namespace tavik::vision::screen
