#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <leptonica/allheaders.h>

#include "platform/capture_kit.hpp"

namespace tavik::fakes {

// The ImageMagick command that draws `lines` in black DejaVu Sans on a white page of width x height pixels,
// one line every 1.6 point sizes, and writes it as an 8-bit RGB PNG at `png`.
inline std::vector<std::string> text_image_command(const std::filesystem::path& png, std::uint32_t width,
                                                   std::uint32_t height, int point_size,
                                                   const std::vector<std::string>& lines) {
  std::vector<std::string> argv{"convert",
                                "-size",
                                fmt::format("{}x{}", width, height),
                                "xc:white",
                                "-font",
                                "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                "-pointsize",
                                std::to_string(point_size),
                                "-fill",
                                "black"};
  int baseline = point_size * 2;
  for (const std::string& line : lines) {
    argv.insert(argv.end(), {"-annotate", fmt::format("+{}+{}", point_size, baseline), line});
    baseline += point_size * 8 / 5;
  }
  argv.insert(argv.end(), {"-depth", "8", "-type", "TrueColor", png.string()});
  return argv;
}

// An image file's pixels as a capture (red, green, blue, alpha 255); nothing when it cannot be read.
inline std::optional<platform::CapturedImage> read_image_file(const std::filesystem::path& file) {
  Pix* read = pixRead(file.c_str());
  if (read == nullptr) return std::nullopt;
  Pix* rgb = pixConvertTo32(read);
  pixDestroy(&read);
  if (rgb == nullptr) return std::nullopt;
  platform::CapturedImage image{
      static_cast<std::uint32_t>(pixGetWidth(rgb)), static_cast<std::uint32_t>(pixGetHeight(rgb)), {}};
  image.pixels.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      pixGetRGBPixel(rgb, static_cast<l_int32>(x), static_cast<l_int32>(y), &r, &g, &b);
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                               static_cast<std::uint8_t>(b), 255});
    }
  }
  pixDestroy(&rgb);
  return image;
}

// Draws the lines with text_image_command and reads the picture back; nothing when ImageMagick is missing,
// fails, or takes longer than a minute (it is then killed).
inline std::optional<platform::CapturedImage> render_text_image(const std::filesystem::path& png, std::uint32_t width,
                                                                std::uint32_t height, int point_size,
                                                                const std::vector<std::string>& lines) {
  std::vector<std::string> arguments = text_image_command(png, width, height, point_size, lines);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return read_image_file(png);
}

}  // namespace tavik::fakes
