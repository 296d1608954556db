/*
 * Checks how raw server pixels become RGBA images and how those are cropped, scaled and clipped to
 * a screen. Most tests run a table of cases through one function and compare whole images, so size
 * and bytes must both match. Small helpers build the inputs: one numbers pixels by position to
 * show where a crop came from, another fills an image with one colour that scaling must not
 * change. Expected bytes are exact, so a change in rounding or in the resampling weights shows up
 * here.
 */
#include "platform/pixels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

namespace tavik::platform {

// GoogleTest finds this by argument-dependent lookup when a comparison of images fails, so it
// stays outside the unnamed namespace below.
void PrintTo(const CapturedImage& image, std::ostream* out) {
  *out << image.width << "x" << image.height << " {";
  // Without the int conversion the stream would print each byte as a character.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) *out << (i == 0 ? "" : ", ") << int(image.pixels[i]);
  *out << "}";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The size is not checked against the bytes, which lets a case state results such as image(0, 2,
// {}), with one side empty and the other kept.
CapturedImage image(std::uint32_t width, std::uint32_t height, Bytes pixels) {
  return {.width = width, .height = height, .pixels = std::move(pixels)};
}

// An image whose pixel (x, y) is (x, y, x + y, 255), so any pixel shows where it came from.
CapturedImage numbered(std::uint32_t width, std::uint32_t height) {
  CapturedImage out{.width = width, .height = height};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Braces refuse a narrowing conversion, hence the casts. They keep the low 8 bits, so
      // positions stay readable only while x + y is below 256.
      out.pixels.insert(out.pixels.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 255});
    }
  }
  return out;
}

// Each turn appends one pixel of four bytes. The product is 32 bits wide, which is ample for the
// sizes used here.
CapturedImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> colour) {
  CapturedImage out{.width = width, .height = height};
  for (std::uint32_t i = 0; i < width * height; ++i) out.pixels.insert(out.pixels.end(), colour.begin(), colour.end());
  return out;
}

TEST(ToRgba, ReadsTheServersPixelLayouts) {
  struct Case {
    const char* name;
    Bytes data;
    std::uint32_t width;
    std::uint32_t height;
    PixelLayout layout;
    Bytes expected;
  };
  // In the first case the bytes 56 34 12 00 form 0x00123456 with the low byte first, so red is
  // 0x12. In 5-6-5, the bytes 10 84 form 0x8410: red 16 of 31 gives 131.6, so 132, and green 32 of
  // 63 gives 129.5, so 130. The EE and 9 bytes are row padding and must not appear in the result.
  // In the padded 32-bit case the last row ends after its pixel, 12 bytes in all, so the final row
  // need not carry its padding.
  const Case cases[] = {
      {"32 bits, blue in the low byte, pad byte dropped for opaque alpha",
       {0x56, 0x34, 0x12, 0x00, 0xCC, 0xBB, 0xAA, 0x7F},
       2,
       1,
       {},
       {0x12, 0x34, 0x56, 0xFF, 0xAA, 0xBB, 0xCC, 0xFF}},
      {"32 bits, red in the low byte",
       {0x12, 0x34, 0x56, 0x00},
       1,
       1,
       {.red_mask = 0x0000FF, .green_mask = 0x00FF00, .blue_mask = 0xFF0000},
       {0x12, 0x34, 0x56, 0xFF}},
      {"32 bits, most significant byte first",
       {0x00, 0x12, 0x34, 0x56},
       1,
       1,
       {.most_significant_byte_first = true},
       {0x12, 0x34, 0x56, 0xFF}},
      {"24 bits packed, rows padded to 32 bits",
       {0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0xEE, 0xEE, 0x09, 0x08, 0x07, 0x0C, 0x0B, 0x0A, 0xEE, 0xEE},
       2,
       2,
       {.bits_per_pixel = 24, .stride = 8},
       {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
      {"16 bits 5-6-5 stretched to 8 bits",
       {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x10, 0x84},
       4,
       1,
       {.bits_per_pixel = 16, .red_mask = 0xF800, .green_mask = 0x07E0, .blue_mask = 0x001F},
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 132, 130, 132, 255}},
      {"rows with padding at their end",
       {1, 2, 3, 0, 9, 9, 9, 9, 4, 5, 6, 0},
       1,
       2,
       {.stride = 8},
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"no pixels", {}, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = to_rgba(c.data, c.width, c.height, c.layout);
    // The result holds either an image or an error, so the test stops here with the error text
    // before it reads the image.
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->width, c.width);
    EXPECT_EQ(converted->height, c.height);
    EXPECT_EQ(converted->pixels, c.expected);
  }
}

TEST(ToRgba, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::size_t bytes;
    PixelLayout layout;
    std::string error;
  };
  // Every case is a 2x2 image and changes one thing from the default layout, whose 32-bit rows
  // take 8 bytes each and 16 in all. A stride of 4 is thus too short and 15 bytes are one too few.
  // The mask 0xF1 is 11110001 in binary, with a gap between its bits.
  const Case cases[] = {
      {"8-bit pixels", 16, {.bits_per_pixel = 8}, "pixels of 8 bits are not read"},
      {"a channel without bits", 16, {.green_mask = 0}, "the green channel has no bits"},
      {"a mask with a gap", 16, {.blue_mask = 0x0000F1}, "the blue mask is not contiguous"},
      {"a stride shorter than a row", 16, {.stride = 4}, "the rows are shorter than their pixels"},
      {"fewer bytes than the rows need", 15, {}, "the server sent 15 bytes for 2x2 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parentheses make a vector of that many zero bytes; braces would make a single byte holding
    // the number.
    const auto converted = to_rgba(Bytes(c.bytes), 2, 2, c.layout);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), c.error);
  }
}

TEST(Crop, KeepsThePartInsideTheImage) {
  const CapturedImage source = numbered(4, 3);
  struct Case {
    const char* name;
    std::uint32_t x, y, width, height;
    CapturedImage expected;
  };
  // From (3, 2) a 4x3 image has one pixel left, so a request for 10x10 gives 1x1. An origin on or
  // past an edge empties that side alone: the other side keeps its clipped length, which is why
  // the results are 0x2 and 2x0 and not 0x0.
  const Case cases[] = {
      {"the whole image", 0, 0, 4, 3, source},
      {"an inner part", 1, 1, 2, 2, image(2, 2, {1, 1, 2, 255, 2, 1, 3, 255, 1, 2, 3, 255, 2, 2, 4, 255})},
      {"a part reaching past the right and bottom edges", 3, 2, 10, 10, image(1, 1, {3, 2, 5, 255})},
      {"an origin on the right edge", 4, 0, 2, 2, image(0, 2, {})},
      {"an origin past the bottom edge", 0, 9, 2, 2, image(2, 0, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crop(source, c.x, c.y, c.width, c.height), c.expected);
  }
}

TEST(ScaleToFit, FitsInsideTheBoxKeepingTheAspectRatio) {
  struct Case {
    const char* name;
    CapturedImage source;
    std::uint32_t width, height;
    std::uint32_t expected_width, expected_height;
  };
  // The smaller of the two factors is used. 400x100 in 200x200 has 0.5 and 2, giving 200x50; 10x20
  // in 40x100 has 4 and 5, giving 40x80. A height of 5 halved is 2.5 and becomes 3. A height of 2
  // at a factor of 0.01 would round to 0 and is raised to 1, as are both sides when the box has no
  // width.
  const Case cases[] = {
      {"shrinks by the smaller factor", filled(400, 100, {10, 20, 30, 255}), 200, 200, 200, 50},
      {"grows by the smaller factor", filled(10, 20, {10, 20, 30, 255}), 40, 100, 40, 80},
      {"rounds halves away from zero", filled(10, 5, {10, 20, 30, 255}), 5, 5, 5, 3},
      {"keeps at least one pixel a side", filled(1000, 2, {10, 20, 30, 255}), 10, 10, 10, 1},
      {"a box without width gives one pixel", filled(5, 5, {10, 20, 30, 255}), 0, 10, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedImage scaled = scale_to_fit(c.source, c.width, c.height);
    EXPECT_EQ(scaled.width, c.expected_width);
    EXPECT_EQ(scaled.height, c.expected_height);
    // Normalised weights keep a plain colour exactly, at the edges too.
    EXPECT_EQ(scaled, filled(c.expected_width, c.expected_height, {10, 20, 30, 255}));
  }
}

TEST(ScaleToFit, ResamplesWithTheCatmullRomCubic) {
  // Figures worked out by hand from the cubic (B = 0, C = 0.5): halving widens it to 4 input pixels a side,
  // so every output pixel of a 4-pixel row weighs the whole row, renormalised where the taps leave the image.
  const CapturedImage step = image(4, 1, {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255});
  // The first output pixel lies between inputs 0 and 1, with weights 0.867, 0.867, 0.227 and
  // -0.070, which add up to 1.891. Only the last two meet 255, so it gets 0.156 * 255 / 1.891 =
  // 21.
  EXPECT_EQ(scale_to_fit(step, 2, 1), image(2, 1, {21, 21, 21, 255, 234, 234, 234, 255}));

  const CapturedImage ramp = image(4, 1, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 250, 250, 250, 255});
  EXPECT_EQ(scale_to_fit(ramp, 2, 1), image(2, 1, {61, 61, 61, 255, 218, 218, 218, 255}));

  // Doubling: the cubic overshoots below 0 at a step and is clamped.
  const CapturedImage doubled = scale_to_fit(image(2, 1, {0, 0, 0, 255, 200, 200, 200, 255}), 4, 2);
  // The first pixel comes out near -18 and is clamped to 0. At the other end the same overshoot
  // gives 218, above the 200 of the input, and stays because it fits in a byte. The source has one
  // row, so both output rows are equal.
  const Bytes row = {0, 0, 0, 255, 41, 41, 41, 255, 159, 159, 159, 255, 218, 218, 218, 255};
  Bytes rows = row;
  rows.insert(rows.end(), row.begin(), row.end());
  EXPECT_EQ(doubled, image(4, 2, rows));

  // Columns are resampled like rows.
  const CapturedImage column = image(1, 4, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 250, 250, 250, 255});
  // The ramp's figures must return unchanged when it stands upright.
  EXPECT_EQ(scale_to_fit(column, 1, 2), image(1, 2, {61, 61, 61, 255, 218, 218, 218, 255}));

  EXPECT_EQ(scale_to_fit(ramp, 4, 1), ramp) << "the same size is left alone";
  EXPECT_EQ(scale_to_fit(image(0, 0, {}), 4, 4), image(0, 0, {})) << "nothing to scale";
}

TEST(Intersection, IsThePartOfAnAreaInsideTheBounds) {
  const Rect screen{.x = 0, .y = 0, .width = 1920, .height = 1080};
  struct Case {
    const char* name;
    Rect area;
    Rect expected;
  };
  // Over the right edge, 1920 - 1800 leaves a width of 120. Over the corner, -50 + 100 leaves 50
  // and -20 + 100 leaves 80. An area wholly outside keeps its own origin and loses both sides,
  // even though its rows do overlap the screen's.
  const Case cases[] = {
      {"inside", {.x = 10, .y = 20, .width = 300, .height = 200}, {.x = 10, .y = 20, .width = 300, .height = 200}},
      {"over the right edge",
       {.x = 1800, .y = 100, .width = 320, .height = 200},
       {.x = 1800, .y = 100, .width = 120, .height = 200}},
      {"over the top-left corner",
       {.x = -50, .y = -20, .width = 100, .height = 100},
       {.x = 0, .y = 0, .width = 50, .height = 80}},
      {"wholly outside",
       {.x = 2000, .y = 0, .width = 100, .height = 100},
       {.x = 2000, .y = 0, .width = 0, .height = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intersection(c.area, screen), c.expected);
  }
}

}  // namespace
}  // namespace tavik::platform
