#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pixels.hpp"

// Which top-level windows screen reading may read, and where a window shows on screen, decided from what the
// X server and the window manager say about it.
namespace tavik::platform {

// The window type a client names first among those that matter here (_NET_WM_WINDOW_TYPE).
enum class WindowType {
  Normal,   // also any type not named below, and no type at all
  Utility,  // palettes and tool boxes
  Toolbar,  // torn-off tool bars
  Dock,     // panels and task bars
  Desktop,  // the desktop behind every window
};

// What the server and the window manager say about one window of the client list.
struct WindowFacts {
  bool viewable = false;   // mapped, and every ancestor mapped
  bool iconic = false;     // minimised: WM_STATE Iconic or _NET_WM_STATE_HIDDEN
  std::string class_name;  // the class half of WM_CLASS
  WindowType type = WindowType::Normal;
  bool titled = false;                           // a non-empty title
  std::optional<std::uint32_t> pid;              // of the client that owns the window, when known
  std::optional<std::uint32_t> desktop;          // _NET_WM_DESKTOP; 0xFFFFFFFF is every desktop
  std::optional<std::uint32_t> current_desktop;  // _NET_CURRENT_DESKTOP of the root
  Rect frame;                                    // frame_rectangle()
};

// Whether the window is listed for reading, tested in this order: shown (viewable, or minimised, which unmaps
// it); a class name; a tool window (utility or tool bar) only with a title; not a window of `own_pid`; not the
// desktop; not on another virtual desktop (hidden there as a window that is not shown); a frame with an area.
bool is_readable(const WindowFacts& window, std::uint32_t own_pid);

// A border the window manager draws around a client, or the shadow a client draws inside its own area
// (_NET_FRAME_EXTENTS, _GTK_FRAME_EXTENTS): pixels on each side.
struct Extents {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
};

// The window as it shows on screen, frame included: the client's area (in root coordinates) grown by the
// window manager's frame and shrunk by the shadow the client draws itself. Empty when the shadow leaves nothing.
Rect frame_rectangle(const Rect& client, const Extents& window_manager_frame, const Extents& client_shadow);

}  // namespace tavik::platform
