/*
 * Turns raw server pixels into tightly packed RGBA images, then cuts or resizes them. to_rgba
 * checks the layout and buffer size before it reads a pixel, so its loops need no bounds checks of
 * their own. crop and scale_to_fit take an image whose buffer holds exactly width * height * 4
 * bytes and build their result in a new buffer. Scaling works one axis at a time, with the weights
 * for each output row or column computed once by taps_for. The functions share no state, so they
 * can be called in any order.
 */
#include "platform/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik::platform {
namespace {

constexpr std::uint8_t kOpaque = 0xFF;

// Where one channel sits in a pixel value and how to stretch it to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;  // the largest value of the channel after the shift

  // Splits a mask into shift and maximum: 0xF800 gives shift 11 and max 31. Zero is refused first,
  // because read divides by max.
  static std::expected<Channel, std::string> of(std::uint32_t mask, std::string_view name) {
    if (mask == 0) return std::unexpected(fmt::format("the {} channel has no bits", name));
    const int shift = std::countr_zero(mask);
    const std::uint32_t shifted = mask >> shift;
    // A contiguous mask, once shifted down, is one less than a power of two, so adding 1 clears
    // all its bits: 0x1F & 0x20 is 0. A gap leaves a bit standing: 101 & 110 in binary is 100. A
    // full 32-bit mask wraps to 0 and passes.
    if ((shifted & (shifted + 1)) != 0) return std::unexpected(fmt::format("the {} mask is not contiguous", name));
    return Channel{mask, shift, shifted};
  }

  std::uint8_t read(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & mask) >> shift;
    if (max == 0xFF) return static_cast<std::uint8_t>(value);
    // Adding max / 2 before dividing rounds to nearest: a 5-bit value of 16 gives (16 * 255 + 15)
    // / 31 = 132, and 31 gives 255. The product is taken in 64 bits because a wide channel times
    // 255 can exceed 32.
    const std::uint64_t wide = (static_cast<std::uint64_t>(value) * 255 + max / 2) / max;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(wide, 255));
  }
};

// Builds the pixel value byte by byte, so the result does not depend on this machine's own byte
// order. Bytes 34 12 (hex) give 0x1234 with the least significant byte first and 0x3412 otherwise.
// Size is at most 4, or the shift would leave the 32-bit value.
std::uint32_t pixel_at(const std::uint8_t* bytes, std::size_t size, bool msb_first) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t shift = msb_first ? (size - 1 - i) * 8 : i * 8;
    value |= static_cast<std::uint32_t>(bytes[i]) << shift;
  }
  return value;
}

// The Catmull-Rom cubic: the B-C spline with B = 0, C = 0.5, support 2.
constexpr float kSupport = 2.0f;
// The weight is 1 at distance 0 and 0 at distances 1 and 2, so the two pieces join without a step.
// Between 1 and 2 it is negative, for example -0.0625 at 1.5, which is why scaled sums can leave
// the byte range.
float catmull_rom(float x) {
  const float a = std::fabs(x);
  if (a < 1.0f) return (9.0f * a * a * a - 15.0f * a * a + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}

// The input samples and their normalised weights for each output sample of one axis.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Maps each output sample's centre back to the input and weighs the samples within reach. Halving
// 100 samples to 50 gives ratio 2 and reach 4: output 10 has its centre at 21 and takes inputs 17
// to 24. Both sides must be at least 1.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float widen = std::max(ratio, 1.0f);
  const float reach = kSupport * widen;
  std::vector<Taps> all(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - reach)), 0, in - 1);
    // The right end is exclusive and at least left + 1, so each output sample has a tap; the upper
    // bound keeps taps inside the input at the edges.
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + reach)), left + 1, in);
    Taps& taps = all[o];
    taps.first = static_cast<std::size_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      // Input sample i has its centre at i + 0.5, hence the half subtracted from the centre.
      // Dividing by widen stretches the curve when shrinking, so that skipped samples still
      // contribute.
      const float weight = catmull_rom((static_cast<float>(i) - (centre - 0.5f)) / widen);
      taps.weights.push_back(weight);
      sum += weight;
    }
    // Weights cut off at an edge no longer add up to 1; dividing by their sum keeps a flat colour
    // unchanged right up to the border.
    if (sum != 0.0f) {
      for (float& weight : taps.weights) weight /= sum;
    }
  }
  return all;
}

std::uint32_t scaled_side(std::uint32_t side, double factor) {
  const double scaled = std::round(static_cast<double>(side) * factor);
  // Written as a negation so that NaN also ends up as 1. A side of 4 at factor 0.05 rounds to 0
  // and becomes 1.
  if (!(scaled >= 1.0)) return 1;
  // Converting a double beyond the range of the integer type is undefined, so large results stop
  // at the maximum.
  return scaled >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(scaled);
}

}  // namespace

Rect intersection(const Rect& area, const Rect& bounds) {
  const std::int64_t left = std::max(area.x, bounds.x);
  const std::int64_t top = std::max(area.y, bounds.y);
  const std::int64_t right = std::min(area.x + area.width, bounds.x + bounds.width);
  const std::int64_t bottom = std::min(area.y + area.height, bounds.y + bounds.height);
  // Rectangles that merely touch share no pixel and count as apart. The sizes are set to 0 here,
  // so a caller never sees a negative width or height.
  if (right <= left || bottom <= top) return {.x = area.x, .y = area.y, .width = 0, .height = 0};
  return {.x = left, .y = top, .width = right - left, .height = bottom - top};
}

std::expected<CapturedImage, std::string> to_rgba(std::span<const std::uint8_t> data, std::uint32_t width,
                                                  std::uint32_t height, const PixelLayout& layout) {
  if (layout.bits_per_pixel != 16 && layout.bits_per_pixel != 24 && layout.bits_per_pixel != 32) {
    return std::unexpected(fmt::format("pixels of {} bits are not read", layout.bits_per_pixel));
  }
  const auto red = Channel::of(layout.red_mask, "red");
  const auto green = Channel::of(layout.green_mask, "green");
  const auto blue = Channel::of(layout.blue_mask, "blue");
  if (!red) return std::unexpected(red.error());
  if (!green) return std::unexpected(green.error());
  if (!blue) return std::unexpected(blue.error());

  const std::size_t pixel_bytes = layout.bits_per_pixel / 8u;
  const std::size_t row_bytes = std::size_t{width} * pixel_bytes;
  const std::size_t stride = layout.stride == 0 ? row_bytes : layout.stride;
  if (stride < row_bytes) return std::unexpected(std::string("the rows are shorter than their pixels"));
  // The last row may come without its padding: two rows of three 24-bit pixels with a stride of 12
  // need 12 + 9 = 21 bytes, not 24. Height 0 is tested first because height - 1 would wrap.
  if (height > 0 && data.size() < stride * (height - 1) + row_bytes) {
    return std::unexpected(fmt::format("the server sent {} bytes for {}x{} pixels", data.size(), width, height));
  }

  CapturedImage image{.width = width, .height = height};
  // The common layout (32-bit pixels, blue in the lowest byte, least significant byte first) without padding
  // is copied whole and its red and blue bytes swapped in place: a screen is megabytes.
  const bool bgrx = layout.bits_per_pixel == 32 && !layout.most_significant_byte_first && layout.red_mask == 0xFF0000 &&
                    layout.green_mask == 0xFF00 && layout.blue_mask == 0xFF;
  if (bgrx && stride == row_bytes) {
    image.pixels.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row_bytes * height));
    for (std::size_t at = 0; at < image.pixels.size(); at += 4) {
      std::swap(image.pixels[at], image.pixels[at + 2]);
      image.pixels[at + 3] = kOpaque;
    }
    return image;
  }

  image.pixels.resize(std::size_t{width} * height * 4);
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row starts from its own stride offset, which skips the padding; the output pointer
    // simply runs on, since the result has none.
    const std::uint8_t* in = data.data() + stride * y;
    for (std::uint32_t x = 0; x < width; ++x, in += pixel_bytes, out += 4) {
      const std::uint32_t pixel = pixel_at(in, pixel_bytes, layout.most_significant_byte_first);
      out[0] = red->read(pixel);
      out[1] = green->read(pixel);
      out[2] = blue->read(pixel);
      out[3] = kOpaque;
    }
  }
  return image;
}

CapturedImage crop(const CapturedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height) {
  const std::uint32_t left = std::min(x, image.width);
  const std::uint32_t top = std::min(y, image.height);
  // The origin was clamped first, so these subtractions cannot wrap. Comparing with what remains
  // avoids adding x and width, which could overflow: 50 columns from x = 80 of a 100-wide image
  // give 20.
  CapturedImage out{.width = std::min(image.width - left, width), .height = std::min(image.height - top, height)};
  if (out.width == 0 || out.height == 0) return out;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  const std::size_t row_bytes = std::size_t{out.width} * 4;
  for (std::uint32_t row = 0; row < out.height; ++row) {
    const std::size_t from = (std::size_t{top + row} * image.width + left) * 4;
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(from), row_bytes,
                out.pixels.begin() + static_cast<std::ptrdiff_t>(row * row_bytes));
  }
  return out;
}

CapturedImage scale_to_fit(const CapturedImage& image, std::uint32_t width, std::uint32_t height) {
  if ((image.width == width && image.height == height) || image.width == 0 || image.height == 0) return image;
  const double across = static_cast<double>(width) / image.width;
  const double down = static_cast<double>(height) / image.height;
  // The smaller factor makes both sides fit: 1920x1080 into 800x800 uses 800 / 1920 and gives
  // 800x450.
  const double factor = std::isnan(across) ? down : std::isnan(down) ? across : std::min(across, down);
  const std::uint32_t out_width = scaled_side(image.width, factor);
  const std::uint32_t out_height = scaled_side(image.height, factor);

  // Vertical pass into floats, then horizontal pass back to bytes.
  const std::vector<Taps> rows = taps_for(image.height, out_height);
  // Holds the original width at the new height. The values stay unrounded and unclamped, so the
  // horizontal pass loses nothing to an early conversion.
  std::vector<float> middle(std::size_t{image.width} * out_height * 4);
  for (std::uint32_t oy = 0; oy < out_height; ++oy) {
    const Taps& taps = rows[oy];
    for (std::uint32_t x = 0; x < image.width; ++x) {
      float* sum = &middle[(std::size_t{oy} * image.width + x) * 4];
      for (std::size_t t = 0; t < taps.weights.size(); ++t) {
        const std::uint8_t* in = &image.pixels[((taps.first + t) * image.width + x) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += taps.weights[t] * in[c];
      }
    }
  }
  const std::vector<Taps> columns = taps_for(image.width, out_width);
  CapturedImage out{.width = out_width,
                    .height = out_height,
                    .pixels = std::vector<std::uint8_t>(std::size_t{out_width} * out_height * 4)};
  for (std::uint32_t oy = 0; oy < out_height; ++oy) {
    for (std::uint32_t ox = 0; ox < out_width; ++ox) {
      const Taps& taps = columns[ox];
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t t = 0; t < taps.weights.size(); ++t) {
        const float* in = &middle[(std::size_t{oy} * image.width + taps.first + t) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += taps.weights[t] * in[c];
      }
      std::uint8_t* pixel = &out.pixels[(std::size_t{oy} * out_width + ox) * 4];
      // Clamping must come before the conversion to a byte: the negative weights can push a sum
      // below 0 or above 255 next to sharp edges.
      for (int c = 0; c < 4; ++c) pixel[c] = static_cast<std::uint8_t>(std::lround(std::clamp(sum[c], 0.0f, 255.0f)));
    }
  }
  return out;
}

}  // namespace tavik::platform
