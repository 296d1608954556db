/*
 * Stands in for a desktop by keeping windows, monitors, shortcuts, the tray and posted functions
 * in memory. One mutex guards this state. Setters arrange the conditions, the shell operations
 * read or change them, and accessors return copies of what was recorded. Window operations share
 * one gate that applies arranged failures, finds the window and writes the record. Handlers are
 * copied under the lock and called after it is released, so they can call back into the shell.
 */
#include "shell/headless/headless_shell.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/url_scope.hpp"

namespace tavik::shell {
namespace {

constexpr PhysicalSize kScreen{1920, 1080};

// Signed 64-bit arithmetic keeps a window larger than the screen from wrapping around. A 400 by
// 300 window lands at 760,390; one 2000 wide gets x = -40.
PhysicalPosition centred(PhysicalSize window) {
  return {static_cast<std::int32_t>((static_cast<std::int64_t>(kScreen.width) - window.width) / 2),
          static_cast<std::int32_t>((static_cast<std::int64_t>(kScreen.height) - window.height) / 2)};
}

}  // namespace

// Starts with one monitor whose work area is its full size, the pointer in the middle at 960,540,
// and a fully transparent icon of 32 * 32 * 4 = 4096 bytes.
HeadlessShell::HeadlessShell()
    : monitors_{{.name = "Virtual-1",
                 .position = {0, 0},
                 .size = kScreen,
                 .work_area_position = {0, 0},
                 .work_area_size = kScreen,
                 .scale_factor = 1.0}},
      primary_index_(0),
      pointer_{kScreen.width / 2.0, kScreen.height / 2.0},
      icon_(Icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)}) {
  for (const auto& definition : window_definitions()) {
    WindowState state;
    state.inner_size = {static_cast<std::uint32_t>(definition.width), static_cast<std::uint32_t>(definition.height)};
    state.position = centred(state.inner_size);
    state.always_on_top = definition.always_on_top;
    state.skip_taskbar = definition.skip_taskbar;
    windows_.emplace(std::string(definition.label), state);
  }
}

// The index is stored unchecked; primary_monitor() treats one past the end as no primary monitor.
void HeadlessShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary_index) {
  const std::scoped_lock lock(mutex_);
  monitors_ = std::move(monitors);
  primary_index_ = primary_index;
}

void HeadlessShell::set_cursor(PointerPosition pointer) {
  const std::scoped_lock lock(mutex_);
  pointer_ = pointer;
}

// An unknown label is ignored. After removal, operations on the label fail with the missing window
// error.
void HeadlessShell::remove_window(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  if (const auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

// Adds the window if the label is new, otherwise replaces its whole state; nothing is recorded as
// an operation.
void HeadlessShell::set_window(std::string_view label, WindowState state) {
  const std::scoped_lock lock(mutex_);
  windows_.insert_or_assign(std::string(label), state);
}

// The name must match the text a method passes to its failure check, such as "show" or "open_url";
// another name has no effect. The failure repeats on each call until clear_failures(), and setting
// it again replaces the text.
void HeadlessShell::fail_operation(std::string operation, std::string text) {
  const std::scoped_lock lock(mutex_);
  failures_.insert_or_assign(std::move(operation), std::move(text));
}

void HeadlessShell::clear_failures() {
  const std::scoped_lock lock(mutex_);
  failures_.clear();
}

// Makes later registrations of this accelerator fail with the given reason. clear_failures() does
// not lift it, and a shortcut registered earlier stays.
void HeadlessShell::hold_elsewhere(const hotkeys::Accelerator& accelerator, std::string reason) {
  const std::scoped_lock lock(mutex_);
  held_elsewhere_.insert_or_assign(hotkeys::canonical_text(accelerator), std::move(reason));
}

void HeadlessShell::set_default_icon(std::optional<Icon> icon) {
  const std::scoped_lock lock(mutex_);
  icon_ = std::move(icon);
}

void HeadlessShell::set_capabilities(Capabilities capabilities) {
  CapabilitiesHandler handler;
  {
    const std::scoped_lock lock(mutex_);
    // Setting equal capabilities again is no change, so the handler is not called.
    if (capabilities_ == capabilities) return;
    capabilities_ = capabilities;
    handler = capabilities_handler_;
  }
  if (handler) handler(capabilities);
}

// Takes one function at a time and runs it unlocked, so a function may post others. Those run in
// the same call and are counted: if the only queued function posts one more, the result is 2. A
// function that keeps posting itself would keep this from returning.
std::size_t HeadlessShell::run_posted() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> next;
    {
      const std::scoped_lock lock(mutex_);
      if (posted_.empty()) return ran;
      next = std::move(posted_.front());
      posted_.pop_front();
    }
    next();
    ++ran;
  }
}

// True means the accelerator is registered, even if its handler is empty. The handler is copied,
// so it may unregister its own shortcut while running.
bool HeadlessShell::press(const hotkeys::Accelerator& accelerator) {
  PressHandler handler;
  {
    const std::scoped_lock lock(mutex_);
    const auto found = std::find_if(shortcuts_.begin(), shortcuts_.end(),
                                    [&](const auto& entry) { return entry.first == accelerator; });
    if (found == shortcuts_.end()) return false;
    handler = found->second;
  }
  if (handler) handler();
  return true;
}

// The id is passed on without being compared with the tray's menu. Before a tray is created there
// is no handler, and nothing happens.
void HeadlessShell::choose_tray_item(std::string_view item_id) {
  TrayMenuHandler handler;
  {
    const std::scoped_lock lock(mutex_);
    handler = tray_handler_;
  }
  if (handler) handler(item_id);
}

// An installed handler decides alone what the event does. Without one, a close request hides the
// window and other events are dropped; hide() takes the lock itself, so it must come after the
// block above.
void HeadlessShell::raise_window_event(std::string_view label, WindowEvent event) {
  WindowEventHandler handler;
  {
    const std::scoped_lock lock(mutex_);
    handler = window_event_handler_;
  }
  if (handler) {
    handler(label, event);
    return;
  }
  if (event == WindowEvent::CloseRequested) (void)hide(label);
}

// Returns a copy, so later operations do not show in it; ask again to see them.
std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
  const std::scoped_lock lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events() const {
  const std::scoped_lock lock(mutex_);
  return events_;
}

std::vector<HeadlessShell::WindowOperation> HeadlessShell::operations() const {
  const std::scoped_lock lock(mutex_);
  return operations_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  const std::scoped_lock lock(mutex_);
  return opened_urls_;
}

// The texts come in order of registration, in canonical form, which may differ from how the caller
// wrote the accelerator.
std::vector<std::string> HeadlessShell::registered_shortcuts() const {
  const std::scoped_lock lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& entry : shortcuts_) texts.push_back(hotkeys::canonical_text(entry.first));
  return texts;
}

std::optional<TraySpec> HeadlessShell::tray() const {
  const std::scoped_lock lock(mutex_);
  return tray_;
}

std::optional<int> HeadlessShell::quit_code() const {
  const std::scoped_lock lock(mutex_);
  return quit_code_;
}

ColorScheme HeadlessShell::color_scheme() const {
  const std::scoped_lock lock(mutex_);
  return color_scheme_;
}

// Empties only the three logs. Windows, shortcuts, the tray, arranged failures and the quit code
// stay.
void HeadlessShell::clear_records() {
  const std::scoped_lock lock(mutex_);
  events_.clear();
  operations_.clear();
  opened_urls_.clear();
}

// Takes no lock; the caller must hold the mutex.
Result<void> HeadlessShell::check_failure(std::string_view operation) const {
  if (const auto found = failures_.find(operation); found != failures_.end()) {
    return fail(TavikError::platform(found->second));
  }
  return {};
}

// The gate for window operations; the caller must hold the mutex, and the returned pointer is good
// only while it does, since remove_window() could erase the entry. An arranged failure wins over a
// missing window, and the record is written last, so a refused operation leaves none. Queries pass
// an empty record and are not logged.
Result<HeadlessShell::WindowState*> HeadlessShell::begin(std::string_view operation, std::string_view label,
                                                         std::string record) {
  TAVIK_TRY_VOID(check_failure(operation));
  const auto found = windows_.find(label);
  if (found == windows_.end()) return fail(missing_window_error(label));
  if (!record.empty()) operations_.push_back({std::string(label), std::move(record)});
  return &found->second;
}

bool HeadlessShell::has_window(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  return windows_.contains(label);
}

Result<void> HeadlessShell::show(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("show", label, "show"));
  window->visible = true;
  return {};
}

Result<void> HeadlessShell::hide(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("hide", label, "hide"));
  window->visible = false;
  // A hidden window gives up focus; no other window receives it.
  window->focused = false;
  return {};
}

Result<void> HeadlessShell::focus(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("focus", label, "focus"));
  // Reached only once the operation is accepted, so a failed call leaves the focus where it was.
  // Clearing all first leaves this window as the only focused one. Visibility is not required.
  for (auto& [other_label, other] : windows_) other.focused = false;
  window->focused = true;
  return {};
}

Result<void> HeadlessShell::unminimize(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("unminimize", label, "unminimize"));
  window->minimized = false;
  return {};
}

Result<bool> HeadlessShell::is_visible(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto* window = TAVIK_TRY(begin("is_visible", label, ""));
  return window->visible;
}

Result<PhysicalPosition> HeadlessShell::outer_position(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto* window = TAVIK_TRY(begin("outer_position", label, ""));
  return window->position;
}

// Windows here have no frame, so the outer size equals the inner one.
Result<PhysicalSize> HeadlessShell::outer_size(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto* window = TAVIK_TRY(begin("outer_size", label, ""));
  return window->inner_size;
}

Result<PhysicalSize> HeadlessShell::inner_size(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto* window = TAVIK_TRY(begin("inner_size", label, ""));
  return window->inner_size;
}

Result<void> HeadlessShell::set_position(std::string_view label, Position position) {
  const std::scoped_lock lock(mutex_);
  const auto found = windows_.find(label);
  // The scale is needed before the gate, because the record holds physical pixels. For a missing
  // window 1.0 only lets the text be built; begin() then refuses the call.
  const double scale = found == windows_.end() ? 1.0 : found->second.scale_factor;
  // Physical positions pass unchanged; logical ones are scaled and rounded to the nearest pixel,
  // halves away from zero. At scale 1.5, 10.5 becomes 15.75 and then 16, while -3 becomes -4.5 and
  // then -5.
  const PhysicalPosition physical =
      std::holds_alternative<PhysicalPosition>(position)
          ? std::get<PhysicalPosition>(position)
          : PhysicalPosition{static_cast<std::int32_t>(std::lround(std::get<LogicalPosition>(position).x * scale)),
                             static_cast<std::int32_t>(std::lround(std::get<LogicalPosition>(position).y * scale))};
  auto* window = TAVIK_TRY(begin("set_position", label, fmt::format("set_position {},{}", physical.x, physical.y)));
  window->position = physical;
  return {};
}

Result<void> HeadlessShell::set_inner_size(std::string_view label, Size size) {
  const std::scoped_lock lock(mutex_);
  const auto found = windows_.find(label);
  const double scale = found == windows_.end() ? 1.0 : found->second.scale_factor;
  // The same conversion for sizes: a logical 301 by 200 at scale 1.5 gives 451.5 by 300, stored
  // and recorded as 452x300.
  const PhysicalSize physical =
      std::holds_alternative<PhysicalSize>(size)
          ? std::get<PhysicalSize>(size)
          : PhysicalSize{static_cast<std::uint32_t>(std::lround(std::get<LogicalSize>(size).width * scale)),
                         static_cast<std::uint32_t>(std::lround(std::get<LogicalSize>(size).height * scale))};
  auto* window =
      TAVIK_TRY(begin("set_inner_size", label, fmt::format("set_inner_size {}x{}", physical.width, physical.height)));
  // The position stays, so the window grows or shrinks from its top left corner and its centre
  // moves.
  window->inner_size = physical;
  return {};
}

Result<double> HeadlessShell::scale_factor(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto* window = TAVIK_TRY(begin("scale_factor", label, ""));
  return window->scale_factor;
}

Result<std::optional<Monitor>> HeadlessShell::current_monitor(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto* window = TAVIK_TRY(begin("current_monitor", label, ""));
  // The monitor is chosen by the window's centre, not its corner: a 400 by 300 window at 760,390
  // is looked up at 960,540. Dividing by 2.0 keeps the half pixel of odd sizes.
  const PointerPosition centre{window->position.x + window->inner_size.width / 2.0,
                               window->position.y + window->inner_size.height / 2.0};
  return monitor_containing(monitors_, centre);
}

Result<void> HeadlessShell::set_always_on_top(std::string_view label, bool on_top) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("set_always_on_top", label, fmt::format("set_always_on_top {}", on_top)));
  window->always_on_top = on_top;
  return {};
}

Result<void> HeadlessShell::set_skip_taskbar(std::string_view label, bool skip) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("set_skip_taskbar", label, fmt::format("set_skip_taskbar {}", skip)));
  window->skip_taskbar = skip;
  return {};
}

Result<void> HeadlessShell::set_content_protection(std::string_view label, bool excluded) {
  const std::scoped_lock lock(mutex_);
  auto* window = TAVIK_TRY(begin("set_content_protection", label, fmt::format("set_content_protection {}", excluded)));
  window->content_protection = excluded;
  return {};
}

Result<void> HeadlessShell::set_opacity(std::string_view label, double opacity) {
  const std::scoped_lock lock(mutex_);
  // Checked before the gate, so an unacceptable opacity is reported even when a failure is
  // arranged or the window is missing.
  TAVIK_TRY_VOID(check_opacity(opacity));
  // The record rounds to two decimals while the window keeps the exact value: 0.456 is logged as
  // 0.46.
  auto* window = TAVIK_TRY(begin("set_opacity", label, fmt::format("set_opacity {:.2f}", opacity)));
  window->opacity = opacity;
  return {};
}

Result<void> HeadlessShell::set_color_scheme(ColorScheme scheme) {
  const std::scoped_lock lock(mutex_);
  // No window is involved, so only the arranged failure is checked, and the change does not appear
  // among the operations.
  TAVIK_TRY_VOID(check_failure("set_color_scheme"));
  color_scheme_ = scheme;
  return {};
}

Result<std::vector<Monitor>> HeadlessShell::monitors() {
  const std::scoped_lock lock(mutex_);
  TAVIK_TRY_VOID(check_failure("monitors"));
  return monitors_;
}

Result<std::optional<Monitor>> HeadlessShell::primary_monitor() {
  const std::scoped_lock lock(mutex_);
  TAVIK_TRY_VOID(check_failure("primary_monitor"));
  // Having no primary monitor is a successful, empty answer, not an error. The bound matters
  // because the list and the index are set without a check.
  if (!primary_index_ || *primary_index_ >= monitors_.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_[*primary_index_]);
}

Result<PointerPosition> HeadlessShell::cursor_position() {
  const std::scoped_lock lock(mutex_);
  TAVIK_TRY_VOID(check_failure("cursor_position"));
  return pointer_;
}

Capabilities HeadlessShell::capabilities() {
  const std::scoped_lock lock(mutex_);
  return capabilities_;
}

Result<void> HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  const std::scoped_lock lock(mutex_);
  TAVIK_TRY_VOID(check_failure("emit"));
  // Only the syntax is checked; the text is then stored as given, without reformatting. A payload
  // that does not parse leaves no event behind.
  if (!nlohmann::json::accept(payload_json)) {
    return fail(TavikError::platform(fmt::format("the payload of {} is not JSON", event)));
  }
  events_.push_back({std::string(event), std::string(payload_json)});
  return {};
}

// Only queues the function; it runs when run_posted() is called, on that caller's thread.
void HeadlessShell::post(std::function<void()> function) {
  const std::scoped_lock lock(mutex_);
  posted_.push_back(std::move(function));
}

// Replaces the earlier handler and does not report the current capabilities; the next change is
// the first it hears of.
void HeadlessShell::set_capabilities_handler(CapabilitiesHandler handler) {
  const std::scoped_lock lock(mutex_);
  capabilities_handler_ = std::move(handler);
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
  const std::scoped_lock lock(mutex_);
  window_event_handler_ = std::move(handler);
}

Result<void> HeadlessShell::create_tray(TraySpec spec, TrayMenuHandler on_item) {
  const std::scoped_lock lock(mutex_);
  TAVIK_TRY_VOID(check_failure("create_tray"));
  // A second tray is refused and the first keeps its menu and handler.
  if (tray_) return fail(TavikError::platform("the tray icon already exists"));
  tray_ = std::move(spec);
  tray_handler_ = std::move(on_item);
  return {};
}

// The tray counts as connected from the moment it exists; there is no pending stage here.
TrayConnection HeadlessShell::tray_connection() {
  const std::scoped_lock lock(mutex_);
  return tray_ ? TrayConnection::Connected : TrayConnection::NoTray;
}

std::optional<Icon> HeadlessShell::default_icon() {
  const std::scoped_lock lock(mutex_);
  return icon_;
}

// Refusals are tried in a fixed order: arranged failure, held elsewhere, already registered here.
// Only the last depends on this shell's own list, so a combination in both gets the reason given
// to hold_elsewhere(). A refused call leaves the existing handler in place.
std::expected<void, std::string> HeadlessShell::register_accelerator(const hotkeys::Accelerator& accelerator,
                                                                     PressHandler on_press) {
  const std::scoped_lock lock(mutex_);
  if (const auto failure = failures_.find("register_accelerator"); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  const std::string text = hotkeys::canonical_text(accelerator);
  if (const auto held = held_elsewhere_.find(text); held != held_elsewhere_.end()) {
    return std::unexpected(held->second);
  }
  if (std::ranges::any_of(shortcuts_, [&](const auto& entry) { return entry.first == accelerator; })) {
    return std::unexpected("already registered by this application");
  }
  shortcuts_.emplace_back(accelerator, std::move(on_press));
  return {};
}

std::expected<void, std::string> HeadlessShell::unregister_accelerator(const hotkeys::Accelerator& accelerator) {
  const std::scoped_lock lock(mutex_);
  if (const auto failure = failures_.find("unregister_accelerator"); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  // Erasing nothing is reported as an error, so unregistering the same accelerator twice fails the
  // second time.
  if (std::erase_if(shortcuts_, [&](const auto& entry) { return entry.first == accelerator; }) == 0) {
    return std::unexpected("not registered");
  }
  return {};
}

// Succeeds even when nothing is registered, unlike the single form. Accelerators held elsewhere
// remain held.
std::expected<void, std::string> HeadlessShell::unregister_all() {
  const std::scoped_lock lock(mutex_);
  if (const auto failure = failures_.find("unregister_all"); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  shortcuts_.clear();
  return {};
}

Result<void> HeadlessShell::open_url(std::string_view url) {
  const std::scoped_lock lock(mutex_);
  // The address rule comes before the arranged failure, so a refused address gives the same error
  // either way. Only accepted addresses reach the log.
  if (!url_opens_externally(url)) return fail(refused_url_error());
  TAVIK_TRY_VOID(check_failure("open_url"));
  opened_urls_.emplace_back(url);
  return {};
}

void HeadlessShell::quit(int exit_code) {
  const std::scoped_lock lock(mutex_);
  // The first code wins: quit(0) followed by quit(1) leaves 0. Nothing is stopped; later calls
  // still work.
  if (!quit_code_) quit_code_ = exit_code;
}

}  // namespace tavik::shell
