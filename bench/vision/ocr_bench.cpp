#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/text_image.hpp"
#include "vision/ocr.hpp"

namespace tavik::vision::ocr {
namespace {

// A whole 1920x1080 screen of prose in a 16-pixel face, as a document or a terminal fills it.
platform::CapturedImage full_screen_of_text() {
  std::string folder = (std::filesystem::temp_directory_path() / "tavik-ocr-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return {};
  const std::vector<std::string> prose{
      "The quick brown fox jumps over the lazy dog while the build finishes in the background.",
      "Meeting notes: budget review moves to Thursday; Anna sends the revised figures by noon.",
      "error: expected a semicolon after the return statement in src/vision/screen.cpp line 214, column 9",
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 40; ++i) lines.push_back(prose[i % prose.size()]);
  const std::optional<platform::CapturedImage> image =
      fakes::render_text_image(std::filesystem::path(folder) / "screen.png", 1920, 1080, 16, lines);
  std::filesystem::remove_all(folder);
  return image.value_or(platform::CapturedImage{});
}

// The same screen in a dark theme: light text on black.
platform::CapturedImage inverted(platform::CapturedImage image) {
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    if (i % 4 != 3) image.pixels[i] = static_cast<std::uint8_t>(255 - image.pixels[i]);
  return image;
}

// The recognition part of a full-screen read, on one core. The label sets the fastest read beside the goal,
// which is for capture plus recognition (the capture alone is measured in bench_platform, a few ms).
void recognize_on_one_core(benchmark::State& state, bool dark) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  const platform::CapturedImage light = full_screen_of_text();
  if (light.width == 0) return state.SkipWithError("ImageMagick could not draw the screen");
  const platform::CapturedImage image = dark ? inverted(light) : light;
  std::uint64_t lines = 0;
  auto fastest = std::chrono::steady_clock::duration::max();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto read = recognize_text(image);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    if (!read) return state.SkipWithError(read.error().message().c_str());
    lines = read->line_count;
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetLabel(fmt::format("fastest {} ms; goal: capture + recognition < 1500 ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()));
}

void BM_RecognizeFullScreenOnOneCore(benchmark::State& state) { recognize_on_one_core(state, false); }
BENCHMARK(BM_RecognizeFullScreenOnOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecognizeDarkFullScreenOnOneCore(benchmark::State& state) { recognize_on_one_core(state, true); }
BENCHMARK(BM_RecognizeDarkFullScreenOnOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every read pays before recognising anything: the engine's start with its language data, on a page
// with nothing to read. Shows how much of the full-screen figure is start-up.
void BM_ReadBlankPage(benchmark::State& state) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  const platform::CapturedImage blank{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
  for (auto _ : state) {
    auto read = recognize_text(blank);
    if (!read) return state.SkipWithError(read.error().message().c_str());
  }
}
BENCHMARK(BM_ReadBlankPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavik::vision::ocr
