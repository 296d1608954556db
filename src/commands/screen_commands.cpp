/*
 * Answers two calls: one reads the text of a target on screen, the other lists the windows that
 * can be read. A read passes the argument check, the privacy gate and the screen-capture setting,
 * in that order, before the reader held in the services is called. The listing filters what the
 * capture kit enumerates, one window at a time, then sorts the rest. An adapter puts the reader
 * interface over a capture kit, so other code can read the screen without knowing the kit.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "commands/bodies.hpp"
#include "commands/screen_reader.hpp"
#include "core/text.hpp"
#include "privacy/privacy.hpp"
#include "vision/screen.hpp"

namespace tavik::commands {
namespace {

class KitScreenReader final : public agent::ScreenReader {
 public:
  explicit KitScreenReader(std::shared_ptr<platform::CaptureKit> kit) : kit_(std::move(kit)) {}

  Result<ScreenContext> read_target(const CaptureTarget& target, std::optional<std::string> last_active_title,
                                    std::stop_token stop) override {
    return vision::screen::read_target(*kit_, target, last_active_title, std::move(stop));
  }

 private:
  // Dereferenced unchecked on each read, so the reader must be built with a kit that is not null.
  // Shared ownership keeps the kit alive as long as the reader.
  std::shared_ptr<platform::CaptureKit> kit_;
};

TavikError no_capture_kit() { return TavikError::platform("screen reading is not available on this desktop"); }

struct WindowSummary {
  std::string app_name;
  std::string title;
  bool is_focused = false;
};

nlohmann::ordered_json to_json(std::span<const WindowSummary> windows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WindowSummary& window : windows) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["appName"] = window.app_name;
    entry["title"] = window.title;
    entry["isFocused"] = window.is_focused;
    list.push_back(std::move(entry));
  }
  return list;
}

// The listing's view of one window: none when it cannot be read, is untitled, is ours or is minimised.
std::optional<WindowSummary> next_readable_window(platform::CaptureKit& kit, platform::WindowHandle window,
                                                  std::optional<platform::WindowHandle> foreground) {
  auto title = kit.get_window_title(window);
  if (!title) return std::nullopt;
  // An unreadable app name becomes an empty string and does not drop the window by itself, unlike
  // an unreadable title.
  std::string app_name = kit.get_window_app_name(window).value_or("");
  if (text::is_blank(*title) || vision::screen::is_own_window(app_name, *title) || kit.is_minimised(window)) {
    return std::nullopt;
  }
  // With no foreground window the optional is empty and equals no handle, so no entry is marked as
  // focused.
  return WindowSummary{.app_name = std::move(app_name), .title = std::move(*title), .is_focused = foreground == window};
}

}  // namespace

std::shared_ptr<agent::ScreenReader> kit_screen_reader(std::shared_ptr<platform::CaptureKit> kit) {
  return std::make_shared<KitScreenReader>(std::move(kit));
}

namespace detail {

Answer read_screen(const Services& services, const Arguments& arguments, std::stop_token stop) {
  const auto target = arguments.optional("target", read_capture_target_arg);
  // Only an argument that cannot be read stops here. A target left out gives an empty inner
  // optional, and the read below falls back to the target in the settings.
  if (!target) return Answer::refusal(target.error().text);

  // One snapshot serves the gate, the capture switch and the default target, so a settings change
  // during the call cannot mix two documents.
  const Settings settings = services.state.settings_snapshot();
  if (auto allowed = privacy::gate(services.state.privacy(), settings); !allowed) {
    return Answer::failure(allowed.error());
  }
  if (!settings.privacy.screen_capture_enabled) {
    return Answer::failure(TavikError::privacy_blocked("Screen reading is off. Turn it on in Settings, Privacy."));
  }
  const std::optional<std::string> remembered_title = services.state.read_last_active_title();
  auto context =
      services.screen->read_target(target->value_or(settings.listen.screen_target), remembered_title, std::move(stop));
  if (!context) return Answer::failure(context.error());
  // A read that worked but found only blank text is answered as a failure, so a success carries
  // some text.
  if (text::is_blank(context->text)) {
    return Answer::failure(TavikError::not_found("No readable text was found on screen."));
  }
  return json_answer(vision::screen::to_json(*context));
}

Answer list_readable_windows(const Services& services, const Arguments&) {
  if (!services.capture) return Answer::failure(no_capture_kit());
  platform::CaptureKit& kit = *services.capture;
  auto windows = kit.enumerate_windows();
  if (!windows) return Answer::failure(TavikError::platform("could not list windows: " + windows.error().text));
  const std::optional<platform::WindowHandle> foreground = kit.foreground_window();
  std::vector<WindowSummary> summaries;
  for (const platform::WindowHandle window : *windows) {
    if (auto summary = next_readable_window(kit, window, foreground)) summaries.push_back(std::move(*summary));
  }
  // Focused first, then by app name, compared byte by byte, so capitals sort before small letters.
  // With "Zed" focused, "mail", "Files" and "Zed" come out as Zed, Files, mail. The stable sort
  // keeps windows of one app in the order the kit listed them.
  std::ranges::stable_sort(summaries, [](const WindowSummary& a, const WindowSummary& b) {
    if (a.is_focused != b.is_focused) return a.is_focused;
    return a.app_name < b.app_name;
  });
  return json_answer(to_json(summaries));
}

}  // namespace detail
}  // namespace tavik::commands
