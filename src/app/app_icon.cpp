/*
 * Draws the window icon, a light skull on a dark rounded square, from geometry instead of an image
 * file. `default_window_icon` asks `colour_at` for the colour at 16 points in each pixel and
 * averages them into one RGBA value, which smooths the edges.
 */
#include "app/app_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavik {
namespace {

constexpr std::uint32_t kSide = 32;
constexpr int kSamples = 4;  // per axis: 16 samples a pixel smooth the curved edges

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

constexpr Rgba kBackground{0x14, 0x14, 0x17, 255};
constexpr Rgba kGlyph{0xEC, 0xEC, 0xF0, 255};

bool in_circle(double x, double y, double cx, double cy, double radius) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Measures the distance to the nearest point of the square inset by `radius`. With 6.5, the point
// (1, 1) is compared with (6.5, 6.5): 60.5 exceeds 42.25, so that corner is cut off, while (16, 0)
// lies exactly on the edge and counts as inside.
bool in_rounded_square(double x, double y, double radius) {
  const double nx = std::clamp(x, radius, kSide - radius);
  const double ny = std::clamp(y, radius, kSide - radius);
  return in_circle(x, y, nx, ny, radius);
}

// The colour at one point of the picture, in pixel units from the top-left corner.
Rgba colour_at(double x, double y) {
  if (!in_rounded_square(x, y, 6.5)) return {};
  const bool cranium = in_circle(x, y, 16, 13.5, 9.5);
  const bool jaw = x >= 10.5 && x <= 21.5 && y >= 17 && y <= 25.5;
  const bool eye = in_circle(x, y, 12.3, 14.5, 2.7) || in_circle(x, y, 19.7, 14.5, 2.7);
  // The nose: a small triangle pointing up.
  const bool nose = y >= 17.2 && y <= 20 && std::abs(x - 16) <= (y - 17.2) * 0.55;
  const bool tooth_gap =
      y >= 22.3 && (std::abs(x - 13.8) <= 0.45 || std::abs(x - 16) <= 0.45 || std::abs(x - 18.2) <= 0.45);
  // The holes win over the bone shapes and show the background colour, not transparency.
  return (cranium || jaw) && !eye && !nose && !tooth_gap ? kGlyph : kBackground;
}

}  // namespace

shell::Icon default_window_icon() {
  shell::Icon icon{.width = kSide, .height = kSide, .rgba = std::vector<std::uint8_t>(kSide * kSide * 4)};
  for (std::uint32_t row = 0; row < kSide; ++row) {
    for (std::uint32_t column = 0; column < kSide; ++column) {
      // Averaged with premultiplied alpha, so transparent samples do not darken an edge.
      Rgba sum;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba c = colour_at(column + (sx + 0.5) / kSamples, row + (sy + 0.5) / kSamples);
          sum.r += c.r * c.a;
          sum.g += c.g * c.a;
          sum.b += c.b * c.a;
          sum.a += c.a;
        }
      }
      const std::size_t at = (std::size_t{row} * kSide + column) * 4;
      const double samples = kSamples * kSamples;
      const auto channel = [](double value) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
      };
      // A pixel without any covered sample would divide by zero, so it stays 0. With 8 of 16
      // background samples the colour stays 0x14 and alpha becomes 2040 / 16 = 127.5, rounded to
      // 128.
      icon.rgba[at + 0] = sum.a > 0 ? channel(sum.r / sum.a) : 0;
      icon.rgba[at + 1] = sum.a > 0 ? channel(sum.g / sum.a) : 0;
      icon.rgba[at + 2] = sum.a > 0 ? channel(sum.b / sum.a) : 0;
      icon.rgba[at + 3] = channel(sum.a / samples);
    }
  }
  return icon;
}

}  // namespace tavik
