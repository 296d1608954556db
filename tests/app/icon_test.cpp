/*
 * Samples single pixels of the built-in window icon, so a wrong size, channel order or glyph
 * position shows up without a reference image.
 */
#include "app/app_icon.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
};

// Rows run top to bottom, four bytes a pixel: at width 32, (16, 7) starts at byte (7 * 32 + 16) *
// 4 = 960.
Pixel pixel(const shell::Icon& icon, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(DefaultWindowIcon, IsALightGlyphOnADarkSquareWithTransparentCorners) {
  const shell::Icon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 * 32 * 4 bytes; asserted first because pixel() does not check its bounds.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{31u, 0u}, std::pair{0u, 31u}, std::pair{31u, 31u}}) {
    EXPECT_EQ(pixel(icon, x, y).a, 0) << x << "," << y;
  }
  const Pixel edge = pixel(icon, 16, 1);  // the square's top edge, above the glyph
  EXPECT_EQ(edge.a, 255);
  EXPECT_LT(edge.r, 0x30);
  const Pixel cranium = pixel(icon, 16, 7);
  EXPECT_EQ(cranium.a, 255);
  EXPECT_GT(cranium.r, 0xD0);
  const Pixel eye = pixel(icon, 12, 14);
  EXPECT_LT(eye.r, 0x30) << "the eye sockets show the dark square";
}

}  // namespace
}  // namespace tavik
