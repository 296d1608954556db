#include "shell/gtk/font_families.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace tavik::shell::gtk {
namespace {

struct ConfigFree {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};

// A font configuration of its own, not the machine's: one font (DejaVu Sans) and a few aliases.
std::unique_ptr<FcConfig, ConfigFree> test_config() {
  std::unique_ptr<FcConfig, ConfigFree> config(FcConfigCreate());
  constexpr const char* kRules = R"(<?xml version="1.0"?>
<fontconfig>
  <alias><family>Tavik Preferred</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="strong"><family>Tavik Strong</family><default><family>DejaVu Sans</family></default></alias>
  <alias><family>Tavik Weak</family><default><family>Tavik Elsewhere</family></default></alias>
  <alias binding="strong"><family>DejaVu Sans</family><default><family>Tavik Reverse</family></default></alias>
</fontconfig>)";
  if (!config || !FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(kRules), FcTrue) ||
      !FcConfigAppFontAddFile(config.get(),
                              reinterpret_cast<const FcChar8*>("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))) {
    return nullptr;
  }
  return config;
}

TEST(FontFamilyResolves, InstalledFamiliesAndTheirAliasesShowOthersDoNot) {
  const auto config = test_config();
  ASSERT_TRUE(config) << "DejaVu Sans (fonts-dejavu-core) is needed";
  const std::pair<std::string_view, bool> cases[] = {
      {"DejaVu Sans", true},    {"dejavu sans", true},
      {"Tavik Missing", false}, {"Tavik Preferred", true},  // the configuration puts an installed family first
      {"Tavik Strong", true},                               // ... or binds one to the name strongly
      {"Tavik Weak", false},                                // a weak fallback does not stand for the name
      {"Tavik Reverse", true},                              // the family found binds the name strongly
  };
  for (const auto& [family, shows] : cases) EXPECT_EQ(font_family_resolves(config.get(), family), shows) << family;
}

}  // namespace
}  // namespace tavik::shell::gtk
