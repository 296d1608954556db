#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/screen_context.hpp"
#include "core/settings.hpp"
#include "platform/capture_kit.hpp"

// Which window or screen a read means, its capture, and the read itself: capture, recognition, tidying.
// Every operation works on the kit it is handed and keeps nothing between calls, so reads may run at once.
namespace tavik::vision::screen {

// A window capture this narrow or narrower is enlarged 2x before recognition: small interface text then
// reads far better. Whole screens are read at their size.
inline constexpr std::uint32_t kMaxEnlargedWindowWidth = 1280;

// One window's pixels with its owner's name and its title; each text is absent when it could not be read or
// is empty, and is kept as read (untrimmed).
struct WindowCapture {
  platform::CapturedImage image;
  std::optional<std::string> app_name;
  std::optional<std::string> title;
};

// Resolves the target, captures it, recognises and tidies its text. `remembered_title` is the title of the
// window that was in front when the overlay was last shown (the caller's copy). Logs
// "vision.screen.captured". A stop request ends the read as cancelled before its capture or during its
// recognition. An empty text is no failure: callers decide what it means.
Result<ScreenContext> read_target(platform::CaptureKit& kit, const CaptureTarget& target,
                                  const std::optional<std::string>& remembered_title, std::stop_token stop = {});

// Captures the first listed window, neither minimised nor ours, whose application name or else title
// contains `name` (trimmed; case ignored).
Result<WindowCapture> capture_window_matching(platform::CaptureKit& kit, std::string_view name);

// Captures one window with its application name and title; only the pixel capture can fail.
Result<WindowCapture> capture_window(platform::CaptureKit& kit, platform::WindowHandle window);

// True for this program's own windows, by their application name or title. Callers pass an empty text for a
// value they could not read.
bool is_own_window(std::string_view app_name, std::string_view title);

// How the target chooses what to read, for display: "window matching {pattern}", "last active window",
// "full screen".
std::string target_label(const CaptureTarget& target);

// The command's answer: {"target", "appName", "windowTitle", "text", "lineCount", "durationMs"} in that
// order, an absent text as null.
nlohmann::ordered_json to_json(const ScreenContext& context);

}  // namespace tavik::vision::screen
