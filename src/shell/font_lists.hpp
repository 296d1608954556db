#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::shell {

// The pages name their fonts in lists (CSS font-family values) that try the families a designer prefers
// before a generic family. A name the machine cannot show is not free: the web view asks the font
// configuration for it once per text style when a page first lays out. The program gives the pages lists
// holding only the names that can show, so a page looks the same and lays out sooner.

// Whether a family name (unquoted, escapes resolved) can show on this machine.
using FamilyCheck = std::function<bool(std::string_view family)>;

// One custom property of a style sheet whose value is a font list: "--font-sans" and its value.
struct FontListProperty {
  std::string name;
  std::string value;
};

// The custom properties of the style sheets named "--font-..." whose value is a plain font list holding a generic
// family (so not a weight, and nothing with var() or another function). A property declared twice with different values
// is left out: one value cannot stand for both.
std::vector<FontListProperty> font_list_properties(std::span<const std::string> stylesheets);

// The list without the family names the check refuses, or nothing when the list stays as it is: no name
// is refused, or the list is not one this reads (a CSS keyword, a function, an unclosed string, an escape).
// Generic families (serif, sans-serif, monospace, system-ui, ...) and vendor keywords ("-apple-system")
// are never asked about and always stay; a list without a generic family is not changed.
std::optional<std::string> usable_font_list(std::string_view list, const FamilyCheck& check);

// A user style sheet that sets each font list property of the style sheets to its usable list (marked
// important, so it holds over the pages' own values); empty when no list changes.
std::string font_list_overrides(std::span<const std::string> stylesheets, const FamilyCheck& check);

}  // namespace tavik::shell
