#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/capture_kit.hpp"

namespace tavik::platform {

// Each operation waits at most this long for the X server; a full-screen image is several megabytes.
inline constexpr std::chrono::milliseconds kCaptureAnswerLimit{5'000};

struct X11CaptureKitOptions {
  std::chrono::milliseconds answer_limit = kCaptureAnswerLimit;
  // The process whose windows are never listed; this process when absent.
  std::optional<std::uint32_t> own_pid;
  // Pixels come through shared memory when the server offers it (a local server); else in its replies.
  bool shared_memory = true;
};

// The capture kit of the X display named in $DISPLAY, through XCB. Windows are the window manager's clients
// (_NET_CLIENT_LIST_STACKING from the top down, else _NET_CLIENT_LIST); a window's pixels are read where it
// shows on screen, frame included, and only its on-screen part. Monitors come from RandR, else the whole
// screen is one. The kit keeps one connection, opened on first use and opened again after it was lost; it
// may be used from several threads at once. Without a reachable server every operation fails with the
// reason (for example "no X display is named in DISPLAY"), is_minimised is false and there is no foreground
// window; no operation waits longer than `answer_limit` for a server that stopped answering.
std::unique_ptr<CaptureKit> x11_capture_kit(X11CaptureKitOptions options = {});

}  // namespace tavik::platform
