#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavik::platform {

// The pixels of one capture: rows from the top down, each pixel four bytes red, green, blue, alpha, no gap
// between rows. Width or height may be 0 (a crop that fell outside the captured area); pixels is then empty.
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // exactly width * height * 4 bytes
  friend bool operator==(const CapturedImage&, const CapturedImage&) = default;
};

// A top-level window as the display server names it (an X window id). Valid only while the window exists.
using WindowHandle = std::uint32_t;

// A monitor: its area on the virtual screen, in the server's order of monitors.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Why a capture operation failed; screen reading shows only the text.
struct CaptureError {
  std::string text;
};

template <typename T>
using CaptureResult = std::expected<T, CaptureError>;

// What screen reading needs of the display: the readable top-level windows, their titles and owners, the
// monitors and their pixels. Every operation blocks until done and keeps no state between calls that a
// caller could observe. The X11 implementation is the real one; tests put a fake in its place.
class CaptureKit {
 public:
  virtual ~CaptureKit() = default;
  // The top-level windows that can be read, in the window manager's stacking order of its client list.
  virtual CaptureResult<std::vector<WindowHandle>> enumerate_windows() = 0;
  // The window's title (may be empty).
  virtual CaptureResult<std::string> get_window_title(WindowHandle window) = 0;
  // The name of the application that owns the window (may be empty).
  virtual CaptureResult<std::string> get_window_app_name(WindowHandle window) = 0;
  // Whether the window is minimised (iconified or hidden by the window manager).
  virtual bool is_minimised(WindowHandle window) = 0;
  // The window that has the desktop's focus, when the window manager names one.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // The monitors, in the display server's order.
  virtual CaptureResult<std::vector<Monitor>> enumerate_monitors() = 0;
  // The pixels of one monitor's area.
  virtual CaptureResult<CapturedImage> capture_monitor_image(const Monitor& monitor) = 0;
  // The pixels of one window, frame included, as it shows on screen.
  virtual CaptureResult<CapturedImage> capture_window_pixels(WindowHandle window) = 0;
};

}  // namespace tavik::platform
