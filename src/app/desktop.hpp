#pragma once

#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "app/overlay.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavik {

// Events to the pages of every window, through the shell.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(shell::Shell& shell) : shell_(shell) {}
  Result<void> emit(std::string_view event, std::string payload_json) override;
  void wait_for_room() override { shell_.wait_for_event_room(); }

 private:
  shell::Shell& shell_;
};

// What the tray, hotkey and window-event handlers act on. Every part lives from start-up until the exit path.
struct Desktop {
  shell::Shell& shell;
  AppState& state;
  overlay::OverlayWindows& overlay;
  EventSink& events;
  bool content_protection_supported = false;  // whether this desktop can keep a window out of captures
};

// Stops a running listening run and a start under way and, when either was there, tells the pages with the
// "stopped" update (a failure to tell them is ignored).
void stop_listening(const Desktop& desktop);

// Sends "privacy:changed" with the live status and the settings of `snapshot`; a failure is ignored.
void publish_privacy_status(const Desktop& desktop, const Settings& snapshot);

}  // namespace tavik
