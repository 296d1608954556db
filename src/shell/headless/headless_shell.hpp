#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tavik::shell {

// An in-process shell for tests of the code above the shell. It keeps the program's two windows as plain
// state, records every event and window operation, and lets a test set the monitors and the pointer,
// make operations fail, press shortcuts, choose tray items and raise window events. Posted functions wait
// until the test runs them with run_posted(). Thread-safe; handlers are called without the lock held.
class HeadlessShell final : public Shell {
 public:
  struct WindowState {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    PhysicalPosition position;
    PhysicalSize inner_size;
    double scale_factor = 1.0;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool content_protection = false;
    double opacity = 1.0;
  };
  struct EmittedEvent {
    std::string name;
    std::string payload_json;
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
  };
  struct WindowOperation {
    std::string label;
    std::string operation;  // "show", "set_position 10,20", "set_inner_size 620x300", ...
    friend bool operator==(const WindowOperation&, const WindowOperation&) = default;
  };

  // Both windows from their definitions, hidden, centred on one 1920x1080 monitor "Virtual-1" at scale 1,
  // the pointer at its centre.
  HeadlessShell();

  // Test controls.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary_index);
  void set_cursor(PointerPosition pointer);
  void remove_window(std::string_view label);
  void set_window(std::string_view label, WindowState state);
  // Every later call of the named operation (a method name of Shell, e.g. "show", "emit",
  // "unregister_all") fails with the text (as a platform error where the operation answers a TavikError).
  void fail_operation(std::string operation, std::string text);
  void clear_failures();
  // Makes registering this combination fail with `reason`, as if another program held it.
  void hold_elsewhere(const hotkeys::Accelerator& accelerator, std::string reason);
  void set_default_icon(std::optional<Icon> icon);
  // Calls the capabilities handler when they differ from the last ones, as a compositing manager that starts
  // or stops does.
  void set_capabilities(Capabilities capabilities);

  // Runs posted functions in order, also those they post, until none is left; answers how many ran.
  std::size_t run_posted();
  // Calls the handler of a registered combination; false when none is registered for it.
  bool press(const hotkeys::Accelerator& accelerator);
  void choose_tray_item(std::string_view item_id);
  void raise_window_event(std::string_view label, WindowEvent event);

  // What happened.
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<EmittedEvent> events() const;
  std::vector<WindowOperation> operations() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> registered_shortcuts() const;  // canonical texts, in registration order
  std::optional<TraySpec> tray() const;
  std::optional<int> quit_code() const;
  ColorScheme color_scheme() const;
  void clear_records();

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

 private:
  // Checks the failure list and finds the window; records the operation on success. Lock held.
  Result<WindowState*> begin(std::string_view operation, std::string_view label, std::string record);
  Result<void> check_failure(std::string_view operation) const;

  mutable std::mutex mutex_;  // guards every member below
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> primary_index_;
  PointerPosition pointer_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, std::string, std::less<>> held_elsewhere_;  // canonical text -> reason
  std::optional<Icon> icon_;
  Capabilities capabilities_{.content_protection = false, .skip_taskbar = true, .transparency = true};
  std::deque<std::function<void()>> posted_;
  std::vector<EmittedEvent> events_;
  std::vector<WindowOperation> operations_;
  std::vector<std::string> opened_urls_;
  std::vector<std::pair<hotkeys::Accelerator, PressHandler>> shortcuts_;
  std::optional<TraySpec> tray_;
  TrayMenuHandler tray_handler_;
  WindowEventHandler window_event_handler_;
  CapabilitiesHandler capabilities_handler_;
  std::optional<int> quit_code_;
  ColorScheme color_scheme_ = ColorScheme::Desktop;
};

}  // namespace tavik::shell
