/*
 * Measures how much of a captured monitor shows the marker colour and turns that share into a
 * verdict on the overlay. run_capture_test drives the sequence: it picks the monitor with
 * monitor_holding, captures it, reduces the pixels to a ratio, and lets judge word the result.
 * Failures of the capture kit end the test as platform errors, without a report. The marker has to
 * be on screen for the whole call, since nothing here paints it or waits for it. to_json is a
 * separate last step for the caller.
 */
#include "platform/protection_check.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/payloads.hpp"
#include "logging/log.hpp"

namespace tavik::platform::verify {
namespace {

constexpr std::string_view kVerifyTarget = "tavik_lib::platform::verify";

// Shared length of two spans on one axis, 0 when they are apart or only touch: 0 to 1920 and 1800
// to 2200 share 120.
std::int64_t overlap(std::int64_t start_a, std::int64_t length_a, std::int64_t start_b, std::int64_t length_b) {
  return std::max<std::int64_t>(0, std::min(start_a + length_a, start_b + length_b) - std::max(start_a, start_b));
}

}  // namespace

std::uint64_t count_marker_pixels(const CapturedImage& image) {
  const std::uint64_t pixel_count = static_cast<std::uint64_t>(image.width) * image.height;
  // A short buffer is counted as far as it goes rather than read past its end.
  const std::uint64_t present = std::min<std::uint64_t>(pixel_count, image.pixels.size() / 4);
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < present; ++i) {
    const std::uint8_t* pixel = image.pixels.data() + i * 4;
    // Summed distance from pure magenta, which tolerates slight colour shifts: (240, 20, 230)
    // gives 15 + 20 + 25 = 60 and counts, while one step further does not.
    const int distance = (255 - pixel[0]) + pixel[1] + (255 - pixel[2]);
    if (distance < kMarkerColourDistanceLimit) ++count;
  }
  return count;
}

double marker_ratio(const CapturedImage& image) {
  const std::uint64_t pixel_count = static_cast<std::uint64_t>(image.width) * image.height;
  // Divides by the declared size, not by the pixels present, so a short buffer lowers the ratio.
  return static_cast<double>(count_marker_pixels(image)) / static_cast<double>(std::max<std::uint64_t>(pixel_count, 1));
}

// With the overlay off screen a low ratio still sets is_protected, so that field means something
// only together with conclusive. On 1920x1080 the threshold falls between 1036 marker pixels,
// which count as hidden, and 1037, which count as visible.
ProtectionReport judge(double ratio, bool overlay_on_screen) {
  ProtectionReport report{
      .is_protected = ratio < kMarkerRatioThreshold, .conclusive = overlay_on_screen, .marker_ratio = ratio};
  if (!overlay_on_screen) {
    report.detail =
        "The overlay was not on screen during the test, so the capture could not show whether it is hidden.";
  } else if (report.is_protected) {
    report.detail = "The overlay did not appear in a screen capture of this machine.";
  } else {
    report.detail = fmt::format(
        "The overlay WAS visible in the capture ({:.2f}% of the screen). Screen sharing on this machine would show it.",
        ratio * 100.0);
  }
  return report;
}

std::string to_json(const ProtectionReport& report) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["protected"] = report.is_protected;
  json["conclusive"] = report.conclusive;
  // JSON has no notation for NaN or infinity, so such a ratio is written as null.
  json["markerRatio"] = std::isfinite(report.marker_ratio) ? nlohmann::ordered_json(report.marker_ratio) : nullptr;
  json["detail"] = report.detail;
  json["caveats"] = nlohmann::ordered_json::array();
  for (const std::string_view caveat : kCaveats) json["caveats"].push_back(caveat);
  return dump_compact(json);
}

std::optional<std::size_t> monitor_holding(std::span<const Monitor> monitors, std::optional<ScreenArea> area) {
  if (!area) return std::nullopt;
  std::optional<std::size_t> best;
  std::int64_t best_share = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& monitor = monitors[i];
    const std::int64_t share = overlap(monitor.x, monitor.width, area->x, area->width) *
                               overlap(monitor.y, monitor.height, area->y, area->height);
    // Strictly greater, starting from 0: a monitor that shares nothing is never chosen, and on a
    // tie the earlier one stays. An overlay with 120 columns on the first monitor and 280 on the
    // second, at equal height, gives index 1.
    if (share > best_share) {
      best = i;
      best_share = share;
    }
  }
  return best;
}

Result<ProtectionReport> run_capture_test(CaptureKit& kit, std::optional<ScreenArea> overlay) {
  auto monitors = kit.enumerate_monitors();
  if (!monitors) return fail(TavikError::platform("could not enumerate displays: " + monitors.error().text));
  if (monitors->empty()) return fail(TavikError::platform("no display was found to capture"));

  const std::optional<std::size_t> holding = monitor_holding(*monitors, overlay);
  double ratio = 0;
  {
    // Without a holding monitor the first one is captured all the same, so the report still
    // carries a measured ratio, but judge marks it inconclusive. The index 0 is valid because an
    // empty list has already returned.
    auto image = kit.capture_monitor_image((*monitors)[holding.value_or(0)]);
    if (!image) return fail(TavikError::platform("could not capture the screen: " + image.error().text));
    ratio = marker_ratio(*image);
  }  // the pixels go as soon as they are counted
  ProtectionReport report = judge(ratio, holding.has_value());
  log::info(kVerifyTarget, "platform.protection.tested",
            {{"protected", report.is_protected}, {"marker_ratio", ratio}, {"conclusive", report.conclusive}});
  return report;
}

}  // namespace tavik::platform::verify
