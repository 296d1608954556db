#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "hotkeys/global_shortcuts.hpp"
#include "shell/windows.hpp"

namespace tavik::shell {

// Physical pixels are the screen's own; logical pixels are physical pixels divided by the scale factor.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

// The pointer on the virtual desktop, physical pixels.
struct PointerPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner on the virtual desktop
  PhysicalSize size;
  PhysicalPosition work_area_position;  // the part not taken by panels
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The first monitor, in list order, whose rectangle holds the point: x <= p.x < x + width and
// y <= p.y < y + height, so a point on a right or bottom edge belongs to the next monitor.
std::optional<Monitor> monitor_containing(std::span<const Monitor> monitors, PointerPosition point);

// What the desktop can do for the windows, as this machine reports it.
struct Capabilities {
  bool content_protection = false;  // exclusion from screen capture: X11 has none
  bool skip_taskbar = false;
  bool transparency = false;  // a compositing manager runs: windows can be see-through
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Called on the main thread with the new capabilities when they change while the program runs: a
// compositing manager started or stopped.
using CapabilitiesHandler = std::function<void(Capabilities capabilities)>;

enum class WindowEvent { CloseRequested, Focused, FocusLost };

// Which variant of the desktop's theme draws what the toolkit draws for the windows: the menus of drop-down
// lists, scroll bars. Desktop: whatever the desktop chose.
enum class ColorScheme { Desktop, Dark, Light };

// Called on the main thread for events of the program's windows. A close request never closes a window:
// the shell keeps it, and the handler decides (the program hides it). Without a handler, a close request
// hides the window.
using WindowEventHandler = std::function<void(std::string_view label, WindowEvent event)>;

// An image as 8-bit RGBA rows, top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  friend bool operator==(const Icon&, const Icon&) = default;
};

struct TrayItem {
  std::string id;
  std::string label;
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};
struct TraySeparator {
  friend bool operator==(const TraySeparator&, const TraySeparator&) = default;
};
using TrayEntry = std::variant<TrayItem, TraySeparator>;

struct TraySpec {
  std::string id;     // the indicator's identifier, e.g. "tavik-tray"
  std::string title;  // what the host shows on hover
  Icon icon;
  std::vector<TrayEntry> menu;
  // The item that a middle click on the icon chooses (the indicator protocol has no left-click event:
  // a left click opens the menu). Empty for none.
  std::string middle_click_item;
};

// Whether a notification-area host shows the tray icon.
enum class TrayConnection { NoTray, Pending, Connected, NoHost };

// Called on the main thread with the id of the chosen menu item.
using TrayMenuHandler = std::function<void(std::string_view item_id)>;

// The window shell: the program's two windows, events to their pages, the main thread's queue, the tray,
// global shortcuts (the shell is the desktop's hotkeys::GlobalShortcuts) and the URL opener.
//
// Windows are named by label ("overlay", "settings"); an unknown label fails with the platform error
// "no window is labelled \"x\"". A failed operation answers a platform error carrying the shell's text.
// Every operation may be called from any thread: off the main thread it is carried out on the main thread
// and the caller waits for it (post and emit do not wait). Once the shell has stopped, waiting calls
// fail with "the window shell has stopped".
class Shell : public hotkeys::GlobalShortcuts {
 public:
  ~Shell() override = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;

  virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;  // with the frame
  virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;  // the page's area
  virtual Result<void> set_position(std::string_view label, Position position) = 0;
  virtual Result<void> set_inner_size(std::string_view label, Size size) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  // The monitor that holds most of the window; nothing when it is on none.
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;

  virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual Result<void> set_skip_taskbar(std::string_view label, bool skip) = 0;
  // X11 cannot keep a window out of screen captures: this succeeds and changes nothing (see capabilities).
  virtual Result<void> set_content_protection(std::string_view label, bool excluded) = 0;
  // The compositing manager draws the whole window at this opacity, from 0 (clear) to 1 (opaque), over what
  // lies behind it; the page paints as it would at 1. Without a compositing manager the window shows opaque
  // (transparency in the capabilities is false); the value is kept and takes effect at once when one starts,
  // and the window is opaque again at once when it stops. A value outside 0 to 1 fails.
  virtual Result<void> set_opacity(std::string_view label, double opacity) = 0;

  // For both windows and for every drop-down list they open from now on.
  virtual Result<void> set_color_scheme(ColorScheme scheme) = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<PointerPosition> cursor_position() = 0;
  // monitor_containing(monitors(), cursor_position()).
  Result<std::optional<Monitor>> monitor_under_pointer();
  // Answers at once, from any thread.
  virtual Capabilities capabilities() = 0;
  virtual void set_capabilities_handler(CapabilitiesHandler handler) = 0;

  // Sends an event with its JSON payload to the page of every window. Fails when the payload is not JSON.
  virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
  // The same for a payload this program's own serializer has just written, handed over whole: it is not
  // parsed again on its way.
  virtual Result<void> emit_serialized(std::string_view event, std::string payload_json) {
    return emit(event, payload_json);
  }
  // Waits while much of what was emitted has not reached the pages yet: for a producer that can emit faster
  // than the pages take events. Bounded: it gives up on pages that take nothing for a while, and returns at
  // once on the main thread and once the shell has stopped.
  virtual void wait_for_event_room() {}
  // Runs the function on the main thread; functions run in the order they were posted.
  virtual void post(std::function<void()> function) = 0;

  virtual void set_window_event_handler(WindowEventHandler handler) = 0;

  // Builds the one tray icon with its menu. A second call fails.
  virtual Result<void> create_tray(TraySpec spec, TrayMenuHandler on_item) = 0;
  virtual TrayConnection tray_connection() = 0;
  // The default window icon the shell was given, which is also the tray's.
  virtual std::optional<Icon> default_icon() = 0;

  // Global shortcuts: register_accelerator, unregister_accelerator and unregister_all, inherited from
  // hotkeys::GlobalShortcuts (failures are the desktop's own text).

  // Hands the address to the system's default handler; refuses what url_opens_externally refuses.
  virtual Result<void> open_url(std::string_view url) = 0;

  // Ends the event loop; the program's run then answers the exit code.
  virtual void quit(int exit_code) = 0;
};

// The platform error for a label that names no window.
TavikError missing_window_error(std::string_view label);
// The invalid_input error of a refused address.
TavikError refused_url_error();
// Fails with a platform error unless the opacity is within 0 to 1 (set_opacity's range).
Result<void> check_opacity(double opacity);

}  // namespace tavik::shell
