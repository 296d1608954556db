/*
 * Checks the arithmetic and wording that decide whether an overlay showed up in a screen capture.
 * Pixels close to magenta are counted, the count becomes a share of the image, and the share is
 * judged against a threshold to give a report that is also written as JSON. A separate test covers
 * which monitor to look at for a given overlay area. The captures are synthetic, so no screen is
 * needed.
 */
#include "platform/protection_check.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tavik::platform::verify {
namespace {

CapturedImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  CapturedImage image{.width = width, .height = height, .pixels = {}};
  // The product is taken in 64 bits, so large dimensions cannot wrap round to a short loop.
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(width) * height; ++i) {
    image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  }
  return image;
}

TEST(MarkerCount, APixelCountsWhenItsDistanceFromMagentaIsAtMostSixty) {
  struct Case {
    std::array<std::uint8_t, 4> rgba;
    bool counts;
  };
  // The distance is the sum of the differences from 255, 0, 255 over the three colour channels.
  // 240, 10, 240 gives 15 + 10 + 15 = 40 and counts; 230, 15, 230 gives 25 + 15 + 25 = 65 and does
  // not, although no single channel is far off.
  const Case cases[] = {
      {{255, 0, 255, 255}, true},    // the marker itself
      {{255, 0, 255, 0}, true},      // alpha never matters
      {{240, 10, 240, 255}, true},   // 40
      {{230, 15, 230, 255}, false},  // 65
      {{255, 60, 255, 255}, true},   // exactly 60
      {{255, 61, 255, 255}, false},  // 61
      {{195, 0, 255, 7}, true},      // 60 from red alone
      {{0, 0, 0, 255}, false},      {{255, 255, 255, 255}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.rgba.begin(), c.rgba.end())));
    // The image has 3 * 2 pixels of one colour, so either all six count or none.
    EXPECT_EQ(count_marker_pixels(filled(3, 2, c.rgba)), c.counts ? 6u : 0u);
  }
}

TEST(MarkerCount, TheRatioIsTheMarkerShareOfTheWholeImageAndAnEmptyImageHasNone) {
  // A 620x128 marker on a 1920x1080 grey screen.
  CapturedImage screen = filled(1920, 1080, {128, 128, 128, 255});
  for (std::uint32_t y = 237; y < 237 + 128; ++y) {
    for (std::uint32_t x = 650; x < 650 + 620; ++x) {
      // Pixels lie row by row at four bytes each, so the row is multiplied by the image width, not
      // by the marker's. Alpha stays at 255.
      std::uint8_t* pixel = screen.pixels.data() + (static_cast<std::size_t>(y) * 1920 + x) * 4;
      pixel[0] = 255;
      pixel[1] = 0;
      pixel[2] = 255;
    }
  }
  // 620 * 128 is 79,360 pixels out of 2,073,600, about 3.83% of the screen.
  EXPECT_EQ(count_marker_pixels(screen), 79'360u);
  EXPECT_DOUBLE_EQ(marker_ratio(screen), 79'360.0 / 2'073'600.0);

  // With either side zero there are no pixels to divide by; the ratio must be 0 and not NaN.
  EXPECT_EQ(marker_ratio(CapturedImage{.width = 0, .height = 1080, .pixels = {}}), 0.0);
  EXPECT_EQ(marker_ratio(CapturedImage{.width = 1920, .height = 0, .pixels = {}}), 0.0);
  // A buffer shorter than its dimensions claim is counted as far as it goes.
  EXPECT_EQ(count_marker_pixels(CapturedImage{.width = 4, .height = 4, .pixels = {255, 0, 255, 255}}), 1u);
}

TEST(Verdict, JudgesTheRatioAgainstTheThresholdAndWordsTheDetail) {
  const std::string visible_before = "The overlay WAS visible in the capture (";
  const std::string visible_after = "% of the screen). Screen sharing on this machine would show it.";
  const std::string hidden = "The overlay did not appear in a screen capture of this machine.";
  struct Case {
    const char* name;
    double ratio;
    bool is_protected;
    std::string detail;
  };
  // The threshold itself counts as visible, and nextafter gives the closest double below it. On a
  // 1920x1080 screen it falls at 1,036.8 pixels, so 1,036 is hidden and 1,037 is visible. The text
  // rounds to two digits, so 0.05 alone does not tell how close a ratio was.
  const Case cases[] = {
      {"exactly the threshold is visible", 0.0005, false, visible_before + "0.05" + visible_after},
      {"just below the threshold is hidden", std::nextafter(0.0005, 0.0), true, hidden},
      {"1036 of 1920x1080", 1036.0 / 2'073'600.0, true, hidden},
      {"1037 of 1920x1080", 1037.0 / 2'073'600.0, false, visible_before + "0.05" + visible_after},
      {"a 620x128 marker", 79'360.0 / 2'073'600.0, false, visible_before + "3.83" + visible_after},
      {"rounds to two digits", 0.038612, false, visible_before + "3.86" + visible_after},
      {"the whole screen", 1.0, false, visible_before + "100.00" + visible_after},
      {"nothing", 0.0, true, hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProtectionReport report = judge(c.ratio, true);
    EXPECT_EQ(report.is_protected, c.is_protected);
    EXPECT_TRUE(report.conclusive);
    EXPECT_EQ(report.marker_ratio, c.ratio);
    EXPECT_EQ(report.detail, c.detail);
  }

  // An overlay that was not on screen proves nothing either way.
  const ProtectionReport off_screen = judge(0.0, false);
  EXPECT_FALSE(off_screen.conclusive);
  EXPECT_TRUE(off_screen.is_protected);
  EXPECT_EQ(off_screen.detail,
            "The overlay was not on screen during the test, so the capture could not show whether it is hidden.");
}

TEST(Verdict, TheReportIsCompactJsonInKeyOrderWithTheFractionAndFiveCaveats) {
  const std::string json = to_json(judge(0.038612, true));
  // Comparing the text itself pins the key order and the absence of spaces, which a parsed object
  // would not show. The number keeps its full 0.038612 while the detail rounds it to 3.86%.
  EXPECT_TRUE(json.starts_with(R"({"protected":false,"conclusive":true,"markerRatio":0.038612,"detail":"The overlay )"
                               R"(WAS visible in the capture (3.86% of the screen). Screen sharing on this machine )"
                               R"(would show it.","caveats":[")"))
      << json;
  const auto parsed = nlohmann::ordered_json::parse(json);
  // The size is asserted first because the loop indexes the parsed array, and reading past the end
  // of a const JSON array is undefined.
  ASSERT_EQ(parsed["caveats"].size(), 5u);
  for (std::size_t i = 0; i < kCaveats.size(); ++i) EXPECT_EQ(parsed["caveats"][i], kCaveats[i]);
  EXPECT_NE(kCaveats[4].find(" \u2014 "), std::string_view::npos);
}

TEST(MonitorChoice, TakesTheMonitorThatHoldsMostOfTheOverlay) {
  // The monitors stand side by side: A covers columns 0 to 1919 and B covers 1920 to 3199. The
  // answer is an index into this list.
  const std::vector<Monitor> monitors = {{.x = 0, .y = 0, .width = 1920, .height = 1080, .name = "A"},
                                         {.x = 1920, .y = 0, .width = 1280, .height = 1024, .name = "B"}};
  struct Case {
    const char* name;
    std::optional<ScreenArea> area;
    std::optional<std::size_t> chosen;
  };
  // From 1800, 120 columns lie on A and 500 on B; from 1500 it is 420 against 200. From 1300 the
  // area ends at 1920, which is one past its last column, so B holds none of it. Without any
  // overlap there is no choice, rather than a fallback to the first monitor.
  const Case cases[] = {
      {"inside the first", ScreenArea{650, 237, 620, 128}, 0},
      {"inside the second", ScreenArea{2000, 100, 620, 128}, 1},
      {"straddling, mostly on the second", ScreenArea{1800, 100, 620, 128}, 1},
      {"straddling, mostly on the first", ScreenArea{1500, 100, 620, 128}, 0},
      {"ending on the edge of the second", ScreenArea{1300, 100, 620, 128}, 0},
      {"off every monitor", ScreenArea{-5000, -5000, 620, 128}, std::nullopt},
      {"no area", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitor_holding(monitors, c.area), c.chosen);
  }
}

}  // namespace
}  // namespace tavik::platform::verify
