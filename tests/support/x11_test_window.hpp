#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavik::test {

// How a test window is titled, as an X program would title it. Each property is left off when absent.
struct WindowTitles {
  std::optional<std::string> net_wm_name;  // _NET_WM_NAME, type UTF8_STRING
  std::optional<std::string> wm_name;      // WM_NAME, bytes of type `wm_name_type`
  std::string wm_name_type = "STRING";     // STRING (Latin-1), UTF8_STRING or COMPOUND_TEXT
};

// A window as a test lays it out. The background repeats `tile` (rows of 0xRRGGBB pixels) from the window's
// top-left corner, so every pixel of the window is known; without a tile the background is white.
struct TestWindow {
  WindowTitles titles;
  std::optional<std::string> wm_class = "Sketchpad";  // WM_CLASS class (the instance is "sketchpad")
  std::optional<std::string> type;                    // a _NET_WM_WINDOW_TYPE_* atom name
  std::optional<std::uint32_t> net_wm_pid;
  std::int16_t x = 10;
  std::int16_t y = 10;
  std::uint16_t width = 320;
  std::uint16_t height = 200;
  std::vector<std::vector<std::uint32_t>> tile;
  bool mapped = true;  // false: created and never shown
};

// How far the window manager's frame reaches past a window's client area (_NET_FRAME_EXTENTS).
struct FrameExtents {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// A test's own X client on the display in $DISPLAY, making top-level windows for the window manager to
// activate. Its windows go with it.
class X11TestClient {
 public:
  X11TestClient();
  ~X11TestClient();
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  bool connected() const { return connection_ != nullptr; }
  // A mapped top-level window with these titles; 0 (and a test failure) when the server did not show it.
  std::uint32_t create_window(const WindowTitles& titles);
  // A top-level window laid out as `window`, mapped unless it says otherwise.
  std::uint32_t create_window(const TestWindow& window);
  // Takes the window off the screen (withdraws it) and waits until the server has done so.
  void unmap_window(std::uint32_t window);
  // Where the window's client area lies on the root window.
  std::optional<std::pair<std::int32_t, std::int32_t>> position(std::uint32_t window);
  FrameExtents frame_extents(std::uint32_t window);
  void destroy_window(std::uint32_t window);
  // Asks the window manager to activate the window and waits (bounded) until it names it active.
  bool activate(std::uint32_t window);
  // The window the window manager names active, or 0.
  std::uint32_t active_window();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavik::test
