#pragma once

#include <string>
#include <string_view>

#include <fontconfig/fontconfig.h>

#include "shell/page_assets.hpp"

namespace tavik::shell::gtk {

// Whether the web view shows the family when a page names it, by the font configuration (null: the
// program's current one): a font of the family is installed; or the configuration makes the name stand for
// another family (puts one before it, or binds one to it strongly); or it binds the name strongly to the
// family that a lookup of the name finds. Any other name the web view passes over for the next in its list.
bool font_family_resolves(FcConfig* config, std::string_view family);

// The user style sheet that gives the pages' font lists only the families this machine shows (see
// shell/font_lists.hpp); empty when every name in them shows, or none of the pages' style sheets has one.
std::string page_font_overrides(const PageAssets& pages);

}  // namespace tavik::shell::gtk
