#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/capture_kit.hpp"

// The capture side of the overlay's self-test: the overlay paints itself magenta, the screen is captured
// as a screen-sharing program would, and the share of magenta pixels says whether the overlay showed.
namespace tavik::platform::verify {

// A pixel has the marker colour (255, 0, 255) when (255 - R) + G + (255 - B) is below this.
inline constexpr int kMarkerColourDistanceLimit = 61;
// The overlay counts as hidden when the marker covers strictly less of the capture than this.
inline constexpr double kMarkerRatioThreshold = 0.0005;

// The caveats every report carries, in this order.
inline constexpr std::array<std::string_view, 5> kCaveats = {
    "X11 has no way to keep a window out of screen captures. Tavik cannot promise the overlay is hidden.",
    "It cannot stop a photograph or a video of your screen taken with another device.",
    "At best it hides the window's contents, not the fact that Tavik is running. The process is visible in a "
    "system monitor like any other.",
    "This tests your machine, now. A different capture method, a desktop or compositor change, or a different PC "
    "can behave differently.",
    "On an X11 desktop the underlying flag does not exist at all — which is exactly what this test shows.",
};

// An area of the virtual screen in physical pixels.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ProtectionReport {
  bool is_protected = false;  // the marker was not seen
  bool conclusive = false;    // the overlay was on screen while the marker was up, so the capture could tell
  double marker_ratio = 0;    // share of the captured pixels with the marker colour, 0 to 1
  std::string detail;
  friend bool operator==(const ProtectionReport&, const ProtectionReport&) = default;
};

// How many pixels of the image have the marker colour; alpha is not looked at.
std::uint64_t count_marker_pixels(const CapturedImage& image);
// count / max(width * height, 1).
double marker_ratio(const CapturedImage& image);
// The verdict for a ratio: whether the overlay was hidden, and the sentence for the user. A test during which
// the overlay was not on screen cannot tell and says so.
ProtectionReport judge(double marker_ratio, bool overlay_on_screen);
// The report as the pages read it: {protected, conclusive, markerRatio, detail, caveats}, compact.
std::string to_json(const ProtectionReport& report);

// The monitor that holds most of the area, else none (the area is on no monitor or absent).
std::optional<std::size_t> monitor_holding(std::span<const Monitor> monitors, std::optional<ScreenArea> area);

// Captures the monitor that holds the overlay (the first one when the overlay is on none) and judges it.
// `overlay` is where the overlay stood while the marker was up, none when it was not showing.
Result<ProtectionReport> run_capture_test(CaptureKit& kit, std::optional<ScreenArea> overlay);

}  // namespace tavik::platform::verify
