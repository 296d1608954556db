/*
 * Finds the `--font-` properties of style sheets that hold font lists, and builds a `:root` rule
 * that repeats them without the families a check rejects. collect_properties locates the
 * declarations, declaration_value cuts out their values, and parse_list splits those into entries.
 * usable_font_list then parses a value again and filters it. Parsing is strict: a value that is
 * not plainly a font list gets no override, so the page's own declaration stays in force.
 */
#include "shell/font_lists.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/text.hpp"

namespace tavik::shell {
namespace {

// CSS's generic families: the web view maps them itself, so they always stay.
constexpr std::array<std::string_view, 13> kGenericFamilies = {
    "serif", "sans-serif", "cursive",  "fantasy",       "monospace",    "system-ui", "emoji",
    "math",  "fangsong",   "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded"};

// Keywords that make a whole value something other than a list.
constexpr std::array<std::string_view, 6> kWideKeywords = {"inherit", "initial",      "unset",
                                                           "revert",  "revert-layer", "default"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& lower_words) {
  return std::any_of(lower_words.begin(), lower_words.end(),
                     [&](std::string_view w) { return text::equals_ignoring_ascii_case(word, w); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Bytes from 0x80 up belong to UTF-8 sequences and keep non-ASCII names whole. The cast matters
// where char is signed: such bytes would be negative and fail the comparison.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The kind decides what filtering does: a Family must pass the check, while Generic and Vendor
// entries stay unchecked. A Generic entry is also what marks a list as a font list.
enum class EntryKind { Family, Generic, Vendor };

struct Entry {
  // Keeps the quotes of a quoted name, while `name` drops them for the check.
  std::string text;  // as it goes back into a list
  std::string name;  // the family name it stands for
  EntryKind kind = EntryKind::Family;
};

// The entries of a font list, or nothing when the text is not a plain list.
std::optional<std::vector<Entry>> parse_list(std::string_view list) {
  std::vector<Entry> entries;
  std::size_t i = 0;
  const auto skip_spaces = [&] {
    while (i < list.size() && is_space(list[i])) ++i;
  };
  while (true) {
    skip_spaces();
    if (i == list.size()) return std::nullopt;  // empty, or a comma with nothing after it
    Entry entry;
    if (list[i] == '"' || list[i] == '\'') {
      const char quote = list[i];
      const std::size_t close = list.find(quote, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      entry.name = std::string(list.substr(i + 1, close - i - 1));
      // Escapes are not decoded, so a backslash rejects the list. This also covers an escaped
      // quote, which find() takes for the closing one: `"a\"b"` gives the name `a\` and ends here.
      if (entry.name.find('\\') != std::string::npos || entry.name.find('\n') != std::string::npos) return std::nullopt;
      entry.text = std::string(list.substr(i, close - i + 1));
      i = close + 1;
    } else {
      // One or more identifiers, which stand for one name with single spaces between them.
      std::size_t words = 0;
      while (i < list.size() && list[i] != ',') {
        const std::size_t start = i;
        while (i < list.size() && is_name_char(list[i])) ++i;
        const std::string_view word = list.substr(start, i - start);
        // An empty word means a character that cannot be in a name, such as the bracket in
        // `var(--x)`; without this return the loop would stay on it for good. The digit tests
        // reject values such as `12px` or `-1`.
        if (word.empty() || is_digit(word[0]) || (word.size() > 1 && word[0] == '-' && is_digit(word[1]))) {
          return std::nullopt;
        }
        // `Segoe   UI` thus becomes `Segoe UI`.
        if (words++ > 0) entry.name.push_back(' ');
        entry.name.append(word);
        skip_spaces();
      }
      if (words == 0) return std::nullopt;
      // Keywords have meaning as single unquoted words: `serif` is generic, but `"serif"` in
      // quotes and `Serif Gothic` are ordinary families. A leading hyphen, as in `-apple-system`,
      // makes a Vendor entry.
      if (words == 1) {
        if (is_one_of(entry.name, kWideKeywords)) return std::nullopt;
        if (is_one_of(entry.name, kGenericFamilies))
          entry.kind = EntryKind::Generic;
        else if (entry.name.front() == '-')
          entry.kind = EntryKind::Vendor;
      }
      entry.text = entry.name;
    }
    entries.push_back(std::move(entry));
    skip_spaces();
    if (i == list.size()) return entries;
    // After an entry comes a comma or the end, so `"Inter" Bold` is no list.
    if (list[i] != ',') return std::nullopt;
    ++i;
  }
}

// Tells font lists from other values that parse as one: `--font-style: italic` gives a single
// Family entry and is passed over for want of a generic one.
bool has_generic(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == EntryKind::Generic; });
}

// The value of a declaration starting at `from`: up to the ';' or '}' that ends it outside strings and
// brackets, trimmed; nothing when the style sheet ends first.
std::optional<std::string_view> declaration_value(std::string_view sheet, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < sheet.size(); ++i) {
    const char c = sheet[i];
    if (c == '"' || c == '\'') {
      // A backslash skips the next character, so an escaped quote does not end the string. The
      // loop leaves `i` on the closing quote, and the outer loop steps past it.
      for (++i; i < sheet.size() && sheet[i] != c; ++i) {
        if (sheet[i] == '\\') ++i;
      }
      if (i >= sheet.size()) return std::nullopt;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      // A stray closing bracket is ignored; a negative depth would keep the next ';' from ending
      // the value.
      --depth;
    } else if ((c == ';' || c == '}') && depth == 0) {
      // '}' ends a value as well because the last declaration of a block may omit its semicolon.
      // The view points into the sheet, so it is valid as long as the sheet's text.
      std::string_view value = sheet.substr(from, i - from);
      while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
      return value;
    }
  }
  return std::nullopt;
}

// Adds the style sheet's font list properties to `found`; `conflicting` collects names seen with two values.
void collect_properties(std::string_view sheet, std::vector<FontListProperty>& found,
                        std::vector<std::string>& conflicting) {
  constexpr std::string_view kPrefix = "--font-";
  for (std::size_t at = sheet.find(kPrefix); at != std::string_view::npos; at = sheet.find(kPrefix, at + 1)) {
    // Only where a declaration starts: after '{', ';' or a comment, and any spaces.
    std::size_t before = at;
    while (before > 0 && is_space(sheet[before - 1])) --before;
    const std::string_view ahead = sheet.substr(0, before);
    // The start of the sheet counts too. A use such as `var(--font-sans)` follows a bracket and is
    // skipped.
    if (!ahead.empty() && !ahead.ends_with('{') && !ahead.ends_with(';') && !ahead.ends_with("*/")) continue;
    std::size_t end = at + kPrefix.size();
    while (end < sheet.size() && is_name_char(sheet[end])) ++end;
    const std::string_view name = sheet.substr(at, end - at);
    while (end < sheet.size() && is_space(sheet[end])) ++end;
    // A bare `--font-` with nothing after the prefix is not taken as a property.
    if (name.size() == kPrefix.size() || end == sheet.size() || sheet[end] != ':') continue;
    const std::optional<std::string_view> value = declaration_value(sheet, end + 1);
    if (!value) continue;
    const auto entries = parse_list(*value);
    if (!entries || !has_generic(*entries)) continue;
    const auto same_name = [&](const FontListProperty& p) { return p.name == name; };
    const auto existing = std::find_if(found.begin(), found.end(), same_name);
    if (existing == found.end()) {
      found.push_back({std::string(name), std::string(*value)});
    } else if (existing->value != *value) {
      // Values are compared as trimmed text, so `Inter, serif` and `Inter,serif` conflict although
      // they list the same families.
      conflicting.emplace_back(name);
    }
  }
}

}  // namespace

std::vector<FontListProperty> font_list_properties(std::span<const std::string> stylesheets) {
  std::vector<FontListProperty> found;
  std::vector<std::string> conflicting;
  for (const std::string& sheet : stylesheets) collect_properties(sheet, found, conflicting);
  // Removal waits until all sheets are read, since a later one may bring the second value. One
  // `:root` rule could not stand in for two different values.
  std::erase_if(found, [&](const FontListProperty& p) {
    return std::find(conflicting.begin(), conflicting.end(), p.name) != conflicting.end();
  });
  return found;
}

std::optional<std::string> usable_font_list(std::string_view list, const FamilyCheck& check) {
  const auto entries = parse_list(list);
  // Requiring a generic entry also ensures that the filtered list is not empty, as generic entries
  // are kept.
  if (!entries || !has_generic(*entries)) return std::nullopt;
  std::string usable;
  bool dropped = false;
  for (const Entry& entry : *entries) {
    if (entry.kind == EntryKind::Family && !check(entry.name)) {
      dropped = true;
      continue;
    }
    if (!usable.empty()) usable.append(", ");
    usable.append(entry.text);
  }
  // No value means "leave the property alone", both for a text that is no font list and for one
  // that lost nothing. If the check rejects Inter, `"Inter", "Segoe UI", serif` comes back as
  // `"Segoe UI", serif`.
  if (!dropped) return std::nullopt;
  return usable;
}

std::string font_list_overrides(std::span<const std::string> stylesheets, const FamilyCheck& check) {
  std::string declarations;
  for (const FontListProperty& property : font_list_properties(stylesheets)) {
    const std::optional<std::string> usable = usable_font_list(property.value, check);
    if (!usable) continue;
    // `!important` lets the override beat normal declarations on the root element whatever their
    // order or specificity. One property gives `--font-sans:"Segoe UI", serif!important;`.
    declarations.append(property.name).append(":").append(*usable).append("!important;");
  }
  // With nothing to override the result is an empty string, not an empty `:root` rule.
  if (declarations.empty()) return {};
  return ":root{" + declarations + "}";
}

}  // namespace tavik::shell
