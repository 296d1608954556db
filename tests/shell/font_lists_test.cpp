#include "shell/font_lists.hpp"

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

// A machine that shows only these families.
bool shows(std::string_view family) {
  return family == "DejaVu Sans" || family == "DejaVu Sans Mono" || family == "Noto Sans";
}

TEST(UsableFontList, KeepsGenericFamiliesAndTheFamiliesTheMachineShows) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"(Inter, system-ui, "Segoe UI", Roboto, sans-serif)", "system-ui, sans-serif"},
      {R"("Cascadia Code", "JetBrains Mono", "SF Mono", Menlo, Consolas, monospace)", "monospace"},
      {R"(Inter,"DejaVu Sans",sans-serif)", R"("DejaVu Sans", sans-serif)"},
      // Unquoted words are one name with single spaces; keywords ignore case; vendor keywords stay.
      {"DejaVu   Sans, Inter, SANS-SERIF", "DejaVu Sans, SANS-SERIF"},
      {"'Noto Sans', -apple-system, Inter, serif", "'Noto Sans', -apple-system, serif"},
      // A quoted keyword is a family name like any other.
      {R"("serif", serif)", "serif"},
      // Nothing refused, or no generic family to fall back on: the list stays as it is.
      {R"("DejaVu Sans", sans-serif)", std::nullopt},
      {"Inter, Roboto", std::nullopt},
      // Not a list this reads: stays as it is.
      {"inherit", std::nullopt},
      {"", std::nullopt},
      {R"("Inter, sans-serif)", std::nullopt},
      {R"("In\74 er", sans-serif)", std::nullopt},
      {"var(--x), sans-serif", std::nullopt},
      {"Inter, , sans-serif", std::nullopt},
      {"Inter, sans-serif,", std::nullopt},
      {"12px Inter, sans-serif", std::nullopt},
      {"Inter, sans-serif !important", std::nullopt},
  };
  for (const auto& [list, usable] : cases) EXPECT_EQ(usable_font_list(list, shows), usable) << "[" << list << "]";
}

// The shape of the built pages' style sheet: the theme's variables, a weight, uses of the lists.
constexpr std::string_view kSheet =
    R"(@layer theme{:root,:host{--font-sans:Inter, system-ui, "Segoe UI", sans-serif;)"
    R"(--font-mono:"Cascadia Code", "DejaVu Sans Mono", monospace;--font-weight-medium:500;)"
    R"(--default-font-family:var(--font-sans)}}.a{content:"--font-x:Inter, serif";font-family:var(--font-mono)})"
    R"(@media (min-width:1px){:root{ /* serif */ --font-serif : Georgia, serif }})";

TEST(FontListProperties, FindsTheListsAndLeavesOutWhatIsNotOne) {
  const std::vector<std::string> sheets = {std::string(kSheet)};
  const auto found = font_list_properties(sheets);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "--font-sans");
  EXPECT_EQ(found[0].value, R"(Inter, system-ui, "Segoe UI", sans-serif)");
  EXPECT_EQ(found[1].name, "--font-mono");
  EXPECT_EQ(found[2].name, "--font-serif");
  EXPECT_EQ(found[2].value, "Georgia, serif");

  // The same value twice is one list; two values for one name are left alone.
  const std::vector<std::string> twice = {":root{--font-a:X, serif;--font-b:Y, serif}",
                                          ".dark{--font-a:X, serif;--font-b:Z, serif}"};
  const auto once = font_list_properties(twice);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].name, "--font-a");
}

TEST(FontListOverrides, SetsEachChangedListOverThePagesOwn) {
  const std::vector<std::string> sheets = {std::string(kSheet)};
  EXPECT_EQ(font_list_overrides(sheets, shows),
            ":root{--font-sans:system-ui, sans-serif!important;"
            R"(--font-mono:"DejaVu Sans Mono", monospace!important;--font-serif:serif!important;})");
  EXPECT_EQ(font_list_overrides(sheets, [](std::string_view) { return true; }), "");
  EXPECT_EQ(font_list_overrides({}, shows), "");
}

}  // namespace
}  // namespace tavik::shell
