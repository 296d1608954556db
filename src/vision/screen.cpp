/*
 * Turns a capture target into tidied text. read_target drives the path: resolve picks a window or
 * the first monitor, the capture kit supplies its pixels, and the OCR module reads them into a
 * ScreenContext that to_json can write out. Named windows and remembered titles share one search,
 * capture_matching, and window captures end in capture_window. Nothing is kept between calls, and
 * a failure on the path returns early as an error result.
 */
#include "vision/screen.hpp"

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "vision/ocr.hpp"
#include "vision/tidy.hpp"

namespace tavik::vision::screen {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::vision::screen";

// Folds A to Z only; other bytes, such as those of accented UTF-8 letters, must be identical.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Equal lengths are what make indexing b with a's positions valid below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// An unreadable name becomes empty, so a window can still be matched by whichever of its two names
// was read.
std::string read_or_empty(platform::CaptureResult<std::string> read) { return read ? std::move(*read) : std::string(); }

// Unlike read_or_empty, keeps a missing name distinct, so that it ends up as null in the JSON.
std::optional<std::string> present(platform::CaptureResult<std::string> read) {
  if (!read || read->empty()) return std::nullopt;
  return std::move(*read);
}

// A window that may be read, with its names in lower case for matching.
struct Candidate {
  platform::WindowHandle handle = 0;
  std::string app_name;
  std::string title;
};

// The listed windows that are neither minimised nor ours, in list order.
Result<std::vector<Candidate>> readable_windows(platform::CaptureKit& kit) {
  auto listed = kit.enumerate_windows();
  if (!listed) return fail(TavikError::platform("could not list windows: " + listed.error().text));
  std::vector<Candidate> candidates;
  for (const platform::WindowHandle window : *listed) {
    if (kit.is_minimised(window)) continue;
    std::string app_name = read_or_empty(kit.get_window_app_name(window));
    std::string title = read_or_empty(kit.get_window_title(window));
    if (is_own_window(app_name, title)) continue;
    candidates.push_back({window, text::to_lower(app_name), text::to_lower(title)});
  }
  return candidates;
}

// A remembered title names one window exactly far more often than it is part of another's name, so when
// `exact_title_first` is set an equal title wins over an earlier window that merely contains it.
Result<WindowCapture> capture_matching(platform::CaptureKit& kit, std::string_view name, bool exact_title_first) {
  const std::string needle = text::to_lower(text::trim_white_space(name));
  // An empty needle is found in every string, so without this check the first readable window
  // would be captured.
  if (needle.empty()) return fail(TavikError::invalid_input("No window name is set. Choose one in Settings, Listen."));
  const std::vector<Candidate> candidates = TAVIK_TRY(readable_windows(kit));
  // With windows "Notes - Draft" and "Notes" in that order, "notes" takes the second here, but the
  // first in the substring pass. Candidate titles are not trimmed, so one with outer spaces can
  // match only in the later pass.
  if (exact_title_first)
    for (const Candidate& candidate : candidates)
      if (candidate.title == needle) return capture_window(kit, candidate.handle);
  for (const Candidate& candidate : candidates)
    if (candidate.app_name.find(needle) != std::string::npos || candidate.title.find(needle) != std::string::npos)
      return capture_window(kit, candidate.handle);
  return fail(TavikError::not_found(fmt::format(
      "No open window matches {}. Check the name in Settings, or open that window.", text::short_prefix(name))));
}

// The foreground handle counts only if it is also in the window list. When it is missing or one of
// our own windows, this fails rather than guessing at another window.
Result<WindowCapture> capture_foreground(platform::CaptureKit& kit) {
  auto listed = kit.enumerate_windows();
  if (!listed) return fail(TavikError::platform("could not list windows: " + listed.error().text));
  const std::optional<platform::WindowHandle> foreground = kit.foreground_window();
  const bool listed_foreground = foreground && std::ranges::find(*listed, *foreground) != listed->end();
  if (listed_foreground) {
    const std::string title = read_or_empty(kit.get_window_title(*foreground));
    const std::string app_name = read_or_empty(kit.get_window_app_name(*foreground));
    if (!is_own_window(app_name, title)) return capture_window(kit, *foreground);
  }
  return fail(TavikError::not_found("Could not tell which window to read. Pin one in Settings, Listen."));
}

Result<WindowCapture> capture_last_active(platform::CaptureKit& kit, const std::optional<std::string>& remembered) {
  const std::string_view title = remembered ? text::trim_white_space(*remembered) : std::string_view();
  if (!title.empty()) {
    // Any failure, a failed capture as well as no match, falls through to the foreground window,
    // and its error is dropped.
    if (auto found = capture_matching(kit, title, true)) return found;
    log::debug(kLogTarget, "vision.last_active.missing");
  }
  return capture_foreground(kit);
}

Result<WindowCapture> capture_first_monitor(platform::CaptureKit& kit) {
  auto monitors = kit.enumerate_monitors();
  if (!monitors) return fail(TavikError::platform("could not list displays: " + monitors.error().text));
  if (monitors->empty()) return fail(TavikError::platform("no display was found to capture"));
  auto image = kit.capture_monitor_image(monitors->front());
  if (!image) return fail(TavikError::platform("could not capture the screen: " + image.error().text));
  // A monitor has no app name or title, so both stay unset.
  return WindowCapture{std::move(*image), std::nullopt, std::nullopt};
}

Result<WindowCapture> resolve(platform::CaptureKit& kit, const CaptureTarget& target,
                              const std::optional<std::string>& remembered_title) {
  // There is no catch-all handler, so a new kind of target does not compile until it gets a case
  // here.
  return std::visit(Overloaded{
                        [&](const capture::Named& named) { return capture_window_matching(kit, named.pattern); },
                        [&](const capture::LastActive&) { return capture_last_active(kit, remembered_title); },
                        [&](const capture::FullScreen&) { return capture_first_monitor(kit); },
                    },
                    target);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<ScreenContext> read_target(platform::CaptureKit& kit, const CaptureTarget& target,
                                  const std::optional<std::string>& remembered_title, std::stop_token stop) {
  // Taken before the capture, so duration_ms covers capture, recognition and tidying; the
  // initialisers below run in order, with the text before the time.
  const auto started = std::chrono::steady_clock::now();
  if (stop.stop_requested()) return fail(TavikError::cancelled());
  WindowCapture capture = TAVIK_TRY(resolve(kit, target, remembered_title));
  // The kit's calls take no stop token, so a stop requested during the capture is noticed only
  // here.
  if (stop.stop_requested()) return fail(TavikError::cancelled());

  const bool window = !std::holds_alternative<capture::FullScreen>(target);
  // Only the width decides. An 800x600 window within the limit is read as 1600x1200, four times
  // the pixels. At scale 2 recognize_text accepts sides up to 32,767 / 2 = 16,383 pixels.
  const std::uint32_t scale = window && capture.image.width <= kMaxEnlargedWindowWidth ? 2 : 1;
  // The token is moved away, so `stop` must not be consulted after this. The timeout is left at
  // its default, kOcrTimeout.
  const ocr::RecognizedText recognized =
      TAVIK_TRY(ocr::recognize_text(capture.image, {.scale = scale, .stop = std::move(stop)}));
  // Drops the pixels once they are read, at four bytes each about 8 MB for 1920x1080; the names in
  // `capture` are still needed below.
  capture.image = {};

  // The line count is the engine's, taken before tidying. It is capped because a plain narrowing
  // cast would wrap 4,294,967,296 to 0.
  ScreenContext context{
      .target = target_label(target),
      .text = tidy_text(recognized.text),
      .app_name = std::move(capture.app_name),
      .window_title = std::move(capture.title),
      .line_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(recognized.line_count, UINT32_MAX)),
      .duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()),
  };
  // The recognised text and the window's own title stay out of the log, but the label of a named
  // target includes its pattern.
  log::info(kLogTarget, "vision.screen.captured",
            {{"target", context.target}, {"lines", recognized.line_count}, {"duration_ms", context.duration_ms}});
  return context;
}

Result<WindowCapture> capture_window_matching(platform::CaptureKit& kit, std::string_view name) {
  return capture_matching(kit, name, false);
}

// Missing names are tolerated; only failing to get the pixels is an error. Whether the window is
// one of ours is not checked here, so callers choosing a window must do that first.
Result<WindowCapture> capture_window(platform::CaptureKit& kit, platform::WindowHandle window) {
  std::optional<std::string> app_name = present(kit.get_window_app_name(window));
  std::optional<std::string> title = present(kit.get_window_title(window));
  auto pixels = kit.capture_window_pixels(window);
  if (!pixels) return fail(TavikError::platform("could not capture the window: " + pixels.error().text));
  return WindowCapture{std::move(*pixels), std::move(app_name), std::move(title)};
}

// Either name is enough, but it must match whole after trimming: a document titled "Tavik notes"
// in another program stays readable.
bool is_own_window(std::string_view app_name, std::string_view title) {
  const std::string_view app = text::trim_white_space(app_name);
  if (equals_ascii_ignoring_case(app, "tavik") || equals_ascii_ignoring_case(app, "tavik.exe")) return true;
  const std::string_view window_title = text::trim_white_space(title);
  return equals_ascii_ignoring_case(window_title, "Tavik") ||
         equals_ascii_ignoring_case(window_title, "Tavik Settings");
}

std::string target_label(const CaptureTarget& target) {
  // std::visit needs one return type from all the handlers, hence the explicit std::string around
  // the literals.
  return std::visit(Overloaded{
                        [](const capture::Named& named) { return "window matching " + named.pattern; },
                        [](const capture::LastActive&) { return std::string("last active window"); },
                        [](const capture::FullScreen&) { return std::string("full screen"); },
                    },
                    target);
}

// Keys come out in the order they are set here, and an absent name is written as null instead of
// being left out.
nlohmann::ordered_json to_json(const ScreenContext& context) {
  nlohmann::ordered_json json;
  json["target"] = context.target;
  json["appName"] = optional_text(context.app_name);
  json["windowTitle"] = optional_text(context.window_title);
  json["text"] = context.text;
  json["lineCount"] = context.line_count;
  json["durationMs"] = context.duration_ms;
  return json;
}

}  // namespace tavik::vision::screen
