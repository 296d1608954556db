#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/shell.hpp"

namespace tavik::shell {

struct GtkShellOptions {
  const PageAssets* pages = nullptr;  // the embedded front end both windows show; required
  std::optional<Icon> icon;           // the default window icon, also the tray's
  // Accelerated compositing in the web views; unset: on only when the machine has a GPU render node. Without
  // it the views draw in software and GTK and WebKit load no GL driver into this process.
  std::optional<bool> hardware_acceleration;
  // Hands an address that passed the scope check to the desktop; unset: the desktop's default handler
  // (g_app_info_launch_default_for_uri_async, not waited for). Tests put a recorder here.
  std::function<Result<void>(const std::string& url)> url_launcher;
};

// The window shell on GTK 3 and WebKitGTK 4.1 under X11 (on Wayland through XWayland).
//
// create() opens the display and creates both windows of window_definitions(), hidden, each with a web
// view for tavik://app/index.html from the embedded front end; the views share one web process. The first
// window's page loads at once, the other's once the first is ready or its window is shown.
// Pages are served only from that origin under its content-security policy, any other navigation or new
// window is refused, nothing of the views connects outside the app, and links the user clicks to http,
// https, mailto or tel addresses go to the URL opener. Each page gets `window.__TAVIK__` (invoke, listen,
// label, startDragging, closeWindow, openUrl) before its own scripts run; the shell performs only the
// operations its window is granted, and opens an address only on the user's click or key press. SIGTERM
// and SIGINT reach the signal handler on the main thread (default: quit with code 0). One shell per
// process, created and destroyed on the thread that runs the loop.
class GtkShell final : public Shell {
 public:
  static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The handler of every command call from a page. Until one is set, every command is "not found".
  void set_command_handler(CommandHandler handler);
  void set_signal_handler(std::function<void(int signal)> handler);
  // Called on the main thread each time a window's page has loaded and first called the back end: from then
  // on it renders what it is sent.
  void set_page_ready_handler(std::function<void(std::string_view label)> handler);
  // Runs the event loop until quit(); answers the exit code.
  int run();

  // The X window of a shown window (for screen capture and tests); nothing before it was first shown.
  std::optional<unsigned long> x11_window_id(std::string_view label);
  // As if the tray menu item had been chosen; false without a tray or such an item.
  bool activate_tray_item(std::string_view item_id);

  bool has_window(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<PhysicalPosition> outer_position(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<PhysicalSize> inner_size(std::string_view label) override;
  Result<void> set_position(std::string_view label, Position position) override;
  Result<void> set_inner_size(std::string_view label, Size size) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  Result<void> set_skip_taskbar(std::string_view label, bool skip) override;
  Result<void> set_content_protection(std::string_view label, bool excluded) override;
  Result<void> set_opacity(std::string_view label, double opacity) override;
  Result<void> set_color_scheme(ColorScheme scheme) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<PointerPosition> cursor_position() override;
  Capabilities capabilities() override;
  void set_capabilities_handler(CapabilitiesHandler handler) override;
  Result<void> emit(std::string_view event, std::string_view payload_json) override;
  Result<void> emit_serialized(std::string_view event, std::string payload_json) override;
  void wait_for_event_room() override;
  void post(std::function<void()> function) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  Result<void> create_tray(TraySpec spec, TrayMenuHandler on_item) override;
  TrayConnection tray_connection() override;
  std::optional<Icon> default_icon() override;
  std::expected<void, std::string> register_accelerator(const hotkeys::Accelerator& accelerator,
                                                        PressHandler on_press) override;
  std::expected<void, std::string> unregister_accelerator(const hotkeys::Accelerator& accelerator) override;
  std::expected<void, std::string> unregister_all() override;
  Result<void> open_url(std::string_view url) override;
  void quit(int exit_code) override;

  struct Impl;
  explicit GtkShell(std::unique_ptr<Impl> impl);

 private:
  template <typename T, typename Work>
  Result<T> on_main(Work&& work);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::shell
