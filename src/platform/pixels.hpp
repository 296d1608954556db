#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/capture_kit.hpp"

// Pixel work of screen capture that needs no display: rectangles, the server's pixel formats, cropping and
// scaling. Nothing here fails on bad numbers; a format that cannot be read is an error with its reason.
namespace tavik::platform {

// An area of the screen, in pixels from the top-left corner of the root window.
struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The part of `area` that lies inside `bounds`; an empty rectangle (at `area`'s corner) when they do not meet.
Rect intersection(const Rect& area, const Rect& bounds);

// How the server lays out the pixels of an image in Z format: one visual's channel masks, the bits each pixel
// takes (padding included), the byte order of a pixel and the bytes from one row to the next.
struct PixelLayout {
  std::uint8_t bits_per_pixel = 32;
  bool most_significant_byte_first = false;
  std::uint32_t red_mask = 0xFF0000;
  std::uint32_t green_mask = 0x00FF00;
  std::uint32_t blue_mask = 0x0000FF;
  std::uint32_t stride = 0;  // bytes per row; 0 means rows without padding
};

// The image in red, green, blue, alpha bytes: each channel taken through its mask and stretched to 8 bits,
// alpha opaque (the server's pad byte carries nothing). Fails with the reason for a layout it cannot read
// (16, 24 and 32 bits per pixel with non-empty, contiguous masks are read) or data shorter than the rows.
std::expected<CapturedImage, std::string> to_rgba(std::span<const std::uint8_t> data, std::uint32_t width,
                                                  std::uint32_t height, const PixelLayout& layout);

// At most `width` x `height` pixels of `image` from (x, y); an origin at or past an edge gives a width or
// height of 0 and no pixels.
CapturedImage crop(const CapturedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height);

// The image scaled to fit inside `width` x `height` with its aspect ratio kept (each side at least 1 pixel),
// resampled with the Catmull-Rom cubic (vertical pass, then horizontal; widened by the factor when shrinking,
// weights normalised). An image of that size already, or an empty one, is returned as it is.
CapturedImage scale_to_fit(const CapturedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace tavik::platform
