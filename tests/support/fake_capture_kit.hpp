/*
 * Answers the capture interface from tables in memory, which a test fills through the public
 * fields before it reads back the operations that ran. Each override records its call first and
 * consults the tables after, so a call that fails is recorded too. Windows are found by handle and
 * screens by Monitor equality; an unknown one gives a CaptureError, or false from is_minimised.
 * The lock covers the call record alone, so the tables must not change while another thread is
 * calling in.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture_kit.hpp"

namespace tavik::fakes {

// A desktop that is a table: windows in list order with their names, state and pixels, the foreground
// window, and monitors with theirs. A text read, the pixel capture and each list can be made to fail with a
// given CaptureError text. Keeps the name of every operation called, in order.
class FakeCaptureKit final : public platform::CaptureKit {
 public:
  struct Window {
    // Keep it unique: lookups stop at the first match, so a second window with the same handle is
    // listed but its own title and pixels are never reached.
    platform::WindowHandle handle = 0;
    std::string app_name;
    std::string title;
    bool minimised = false;
    platform::CapturedImage image;
    std::optional<std::string> app_name_error;  // get_window_app_name fails with this text
    std::optional<std::string> title_error;     // get_window_title fails with this text
    std::optional<std::string> capture_error;   // capture_window_pixels fails with this text
  };
  struct Screen {
    platform::Monitor monitor;
    platform::CapturedImage image;
    // capture_monitor_image fails with this text; the monitor is still listed.
    std::optional<std::string> capture_error;
  };

  std::vector<Window> windows;
  // Returned unchecked, so it may name a handle that `windows` does not hold.
  std::optional<platform::WindowHandle> foreground;
  std::vector<Screen> screens;
  // Fails the listing alone: a window in the table still answers by its handle.
  std::optional<std::string> window_list_error;
  std::optional<std::string> monitor_list_error;

  platform::CaptureResult<std::vector<platform::WindowHandle>> enumerate_windows() override {
    note("enumerate_windows");
    if (window_list_error) return std::unexpected(platform::CaptureError{*window_list_error});
    std::vector<platform::WindowHandle> handles;
    for (const Window& window : windows) handles.push_back(window.handle);
    return handles;
  }
  platform::CaptureResult<std::string> get_window_title(platform::WindowHandle handle) override {
    note("get_window_title");
    return read_text(handle, &Window::title, &Window::title_error);
  }
  platform::CaptureResult<std::string> get_window_app_name(platform::WindowHandle handle) override {
    note("get_window_app_name");
    return read_text(handle, &Window::app_name, &Window::app_name_error);
  }
  bool is_minimised(platform::WindowHandle handle) override {
    note("is_minimised");
    const Window* window = find(handle);
    // An unknown handle counts as not minimised, since a plain bool leaves no room for an error.
    return window != nullptr && window->minimised;
  }
  std::optional<platform::WindowHandle> foreground_window() override {
    note("foreground_window");
    return foreground;
  }
  platform::CaptureResult<std::vector<platform::Monitor>> enumerate_monitors() override {
    note("enumerate_monitors");
    if (monitor_list_error) return std::unexpected(platform::CaptureError{*monitor_list_error});
    std::vector<platform::Monitor> monitors;
    for (const Screen& screen : screens) monitors.push_back(screen.monitor);
    return monitors;
  }
  platform::CaptureResult<platform::CapturedImage> capture_monitor_image(const platform::Monitor& monitor) override {
    // The argument joins the recorded name after a space, so a test can tell which monitor was
    // asked for.
    note("capture_monitor_image " + monitor.name);
    const auto screen = std::ranges::find(screens, monitor, &Screen::monitor);
    if (screen == screens.end()) return std::unexpected(platform::CaptureError{"no such monitor"});
    if (screen->capture_error) return std::unexpected(platform::CaptureError{*screen->capture_error});
    return screen->image;
  }
  platform::CaptureResult<platform::CapturedImage> capture_window_pixels(platform::WindowHandle handle) override {
    note("capture_window_pixels " + std::to_string(handle));
    const Window* window = find(handle);
    if (window == nullptr) return std::unexpected(platform::CaptureError{"no such window"});
    if (window->capture_error) return std::unexpected(platform::CaptureError{*window->capture_error});
    return window->image;
  }

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches by prefix: "capture_window_pixels" finds a capture of any window, but
  // "capture_window_pixels 7" is also met by a call for handle 70.
  bool was_called(std::string_view operation) const {
    const std::lock_guard lock(mutex_);
    return std::ranges::any_of(calls_, [&](const std::string& call) { return call.starts_with(operation); });
  }

 private:
  // The member pointers choose which text and which error to read, so title and app name share one
  // order of checks: missing window, then injected error, then text.
  platform::CaptureResult<std::string> read_text(platform::WindowHandle handle, std::string Window::*text,
                                                 std::optional<std::string> Window::*error) const {
    const Window* window = find(handle);
    if (window == nullptr) return std::unexpected(platform::CaptureError{"no such window"});
    if (window->*error) return std::unexpected(platform::CaptureError{*(window->*error)});
    return window->*text;
  }
  // The pointer leads into `windows` and is valid only until that vector is changed.
  const Window* find(platform::WindowHandle handle) const {
    const auto window = std::ranges::find(windows, handle, &Window::handle);
    return window == windows.end() ? nullptr : &*window;
  }
  void note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;  // guards calls_: reads may run on several threads
  std::vector<std::string> calls_;
};

}  // namespace tavik::fakes
