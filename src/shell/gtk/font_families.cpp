/*
 * Decides which font names in the pages' style sheets are worth keeping, using fontconfig. The
 * style sheets are unpacked and passed on with a check that runs for the names in their font
 * lists. That check goes from cheap to costly: first the installed fonts, then the substitutions
 * configured for the name, and last a full match whose result is looked up in turn.
 */
#include "shell/gtk/font_families.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "shell/font_lists.hpp"

namespace tavik::shell::gtk {
namespace {

// These deleters let unique_ptr release fontconfig's objects on every early return; it does not
// call them for null.
struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

const FcChar8* fc_text(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

bool same_family(const std::string& a, const std::string& b) { return FcStrCmpIgnoreCase(fc_text(a), fc_text(b)) == 0; }

// Lists the fonts that carry this family name. Listing applies no substitutions, so an alias does
// not count as installed. A failed allocation counts as installed.
bool installed(FcConfig* config, const std::string& family) {
  const Pattern pattern(FcPatternCreate());
  const std::unique_ptr<FcObjectSet, ObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
  if (!pattern || !objects || !FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(family))) return true;
  const std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(config, pattern.get(), objects.get()));
  return fonts == nullptr || fonts->nfont > 0;
}

// The pattern a lookup of the family asks for, after the configuration's substitutions.
Pattern configured(FcConfig* config, const std::string& family) {
  Pattern pattern(FcPatternCreate());
  if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(family))) return nullptr;
  // Both substitution steps must run before the pattern goes to FcFontMatch, which expects them
  // done.
  if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return nullptr;
  FcDefaultSubstitute(pattern.get());
  return pattern;
}

struct Family {
  std::string name;
  bool strong = false;  // bound strongly: it stands for the family asked for
};

// The families of a pattern, in order.
std::vector<Family> families_of(const FcPattern* pattern) {
  std::vector<Family> families;
  FcValue value;
  FcValueBinding binding;
  // The loop ends at the first index past the last family, where the result is no longer
  // FcResultMatch.
  for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
    if (value.type != FcTypeString) continue;
    // The name is copied because the value points into the pattern, which may be freed before the
    // list is.
    families.push_back({reinterpret_cast<const char*>(value.u.s), binding == FcValueBindingStrong});
  }
  return families;
}

}  // namespace

bool font_family_resolves(FcConfig* config, std::string_view family) {
  const std::string name(family);
  const auto is_name = [&](const Family& f) { return same_family(f.name, name); };
  // Unsure answers say yes: a name kept costs a little time, a name dropped that shows changes the page.
  if (installed(config, name)) return true;
  const Pattern pattern = configured(config, name);
  if (!pattern) return true;
  const std::vector<Family> asked = families_of(pattern.get());
  if (asked.empty() || !is_name(asked.front())) return true;  // another family goes first
  // Starting at the second entry is valid because the line above has returned for an empty list.
  // The asked name repeated in another case does not count as another family.
  if (std::any_of(asked.begin() + 1, asked.end(), [&](const Family& f) { return f.strong && !is_name(f); })) {
    return true;  // another family stands for it
  }
  FcResult result = FcResultNoMatch;
  // A match gives the nearest font even when it has nothing to do with the name, so finding one
  // proves little by itself.
  const Pattern match(FcFontMatch(config, pattern.get(), &result));
  if (!match) return false;
  const std::vector<Family> found = families_of(match.get());
  if (found.empty()) return false;
  const Pattern found_pattern = configured(config, found.front().name);
  if (!found_pattern) return true;
  const std::vector<Family> found_asks = families_of(found_pattern.get());
  // Looks from the found font back to the name. If Foo was asked for and Bar was found, the answer
  // is yes only when the substitutions for Bar list Foo with a strong binding; a Bar that was
  // merely the last resort does not list it so.
  return std::any_of(found_asks.begin(), found_asks.end(), [&](const Family& f) { return f.strong && is_name(f); });
}

std::string page_font_overrides(const PageAssets& pages) {
  std::vector<std::string> stylesheets;
  for (const EmbeddedAsset& asset : pages.assets) {
    // A prefix test, so a type with parameters such as "text/css; charset=utf-8" passes too.
    if (!asset.content_type.starts_with("text/css")) continue;
    // A style sheet that cannot be unpacked is skipped, and its lists stay as the page wrote them.
    if (auto body = decompress_asset(asset)) stylesheets.push_back(std::move(*body));
  }
  return font_list_overrides(stylesheets,
                             [](std::string_view family) { return font_family_resolves(nullptr, family); });
}

}  // namespace tavik::shell::gtk
