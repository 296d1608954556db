/*
 * Turns directive text into a filter and answers whether an event of a given level and target
 * passes it. The text is cut at commas, each piece is read into a directive, and the constructor
 * merges the directives into a list ordered by target length, which `enabled` walks up to the
 * first match. Levels are kept as a count of levels let through, with 0 for off, so a check is one
 * integer comparison. The filter from the environment falls back to the built-in one when its text
 * can't be read.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace tavik::logging {
namespace {

constexpr std::uint8_t kOff = 0;

// The level's position plus one: Error gives 1, Warn 2, Trace 5, which leaves 0 free for off. This
// relies on the enumerators running from most to least severe.
constexpr std::uint8_t passing_down_to(log::Level level) { return static_cast<std::uint8_t>(level) + 1; }

bool target_matches(std::string_view prefix, std::string_view target) noexcept {
  if (!target.starts_with(prefix)) return false;
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

// Text of nothing but spaces gives an empty view, which `parse_filter` takes as a piece to skip.
std::string_view trim(std::string_view text) {
  constexpr std::string_view spaces = " \t\r\n";
  const auto first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint8_t> read_level(std::string_view text) {
  struct Name {
    std::string_view name;
    std::uint8_t passing;
  };
  static constexpr std::array<Name, 6> names{{
      {"off", kOff},
      {"error", passing_down_to(log::Level::Error)},
      {"warn", passing_down_to(log::Level::Warn)},
      {"info", passing_down_to(log::Level::Info)},
      {"debug", passing_down_to(log::Level::Debug)},
      {"trace", passing_down_to(log::Level::Trace)},
  }};
  for (const auto& [name, passing] : names) {
    // Only the text is folded to lower case, since the table already is; `equal` also compares
    // lengths, so "warning" is not taken for "warn".
    const bool same = std::ranges::equal(
        text, name, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
    if (same) return passing;
  }
  return std::nullopt;
}

// Module paths and library domains: letters, digits and `_ : - .`; anything else (spaces, brackets of
// span syntax, quotes) does not read.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::optional<Filter::Directive> read_directive(std::string_view piece) {
  const auto equals = piece.find('=');
  if (equals == std::string_view::npos) {
    // Without '=' the whole piece has to be a level; a lone target such as "tavik" does not read.
    const auto passing = read_level(piece);
    if (!passing) return std::nullopt;
    return Filter::Directive{"", *passing};
  }
  const std::string_view target = trim(piece.substr(0, equals));
  const auto passing = read_level(trim(piece.substr(equals + 1)));
  // "=warn" fails here: the empty target is reserved for the bare level.
  if (!is_target(target) || !passing) return std::nullopt;
  return Filter::Directive{std::string(target), *passing};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong two-byte forms, so the range begins at C2 and the
    // overlong check below needs just the longer lengths.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The byte pattern alone can't show these cases: E0 80 AF decodes to 0x2F, which fits in one
    // byte, and ED A0 80 decodes to the surrogate 0xD800.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) {
  for (auto& directive : directives) {
    if (directive.target.empty()) {
      unnamed_passing_ = directive.passing;
      continue;
    }
    const auto same = std::ranges::find(named_, directive.target, &Directive::target);
    if (same != named_.end())
      same->passing = directive.passing;
    else
      named_.push_back(std::move(directive));
  }
  // Two different targets of equal length can't both be a prefix of the same text, so the order
  // among equals never changes an answer.
  std::ranges::stable_sort(named_, std::ranges::greater{}, [](const Directive& d) { return d.target.size(); });
  // The bare level has to count here too, or the early exit in `enabled` would refuse events that
  // only the bare level lets through.
  most_passing_ = unnamed_passing_;
  for (const auto& directive : named_) most_passing_ = std::max(most_passing_, directive.passing);
}

bool Filter::enabled(log::Level level, std::string_view target) const noexcept {
  const std::uint8_t needed = passing_down_to(level);
  if (needed > most_passing_) return false;
  for (const auto& directive : named_) {
    // The first match decides even when it refuses: with "tavik=info,tavik::ui=off", an error from
    // "tavik::ui" needs 1, finds 0 at the longer target and never reaches "tavik".
    if (target_matches(directive.target, target)) return needed <= directive.passing;
  }
  return needed <= unnamed_passing_;
}

Filter default_filter() {
  constexpr auto warn = passing_down_to(log::Level::Warn);
  constexpr auto info = passing_down_to(log::Level::Info);
  // "tavik_lib" needs its own entry, because "tavik" followed by "_lib" is no match.
  std::vector<Filter::Directive> directives{{"", warn}, {"tavik", info}, {"tavik_lib", info}};
  for (const auto target : kShellTargets) directives.push_back({std::string(target), warn});
  directives.push_back({std::string(kCaptureTarget), kOff});
  return Filter(std::move(directives));
}

Result<Filter> parse_filter(std::string_view text) {
  std::vector<Filter::Directive> directives;
  while (true) {
    const auto comma = text.find(',');
    // After the last comma `comma` is npos, and `substr` then takes all the remaining text.
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto directive = read_directive(piece);
      if (!directive) return fail(TavikError::invalid_input(fmt::format("invalid log directive \"{}\"", piece)));
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text of commas and spaces alone leaves no directives, and so a filter that lets nothing
  // through.
  return Filter(std::move(directives));
}

Filter env_filter() {
  const char* value = std::getenv("TAVIK_LOG");
  if (value == nullptr) return default_filter();
  const std::string_view text = value;
  if (text.empty()) return Filter();
  if (!is_valid_utf8(text)) return default_filter();
  auto filter = parse_filter(text);
  if (!filter) return default_filter();
  return std::move(*filter);
}

}  // namespace tavik::logging
