#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <mutex>

#include "core/error.hpp"
#include "logging/log.hpp"
#include "platform/foreground_window.hpp"
#include "platform/x11_connection.hpp"

namespace tavik::platform {
namespace {

using x11::Clock;

constexpr std::string_view kLogTarget = "tavik_lib::platform";

// The title of the window the window manager names active; nothing when it names none (or one that is gone),
// or the window has no title in an encoding that can be read.
x11::XResult<std::optional<std::string>> active_window_title(x11::Connection& connection, Clock::time_point deadline) {
  const xcb_get_property_cookie_t active = xcb_ewmh_get_active_window(&connection.ewmh(), connection.screen_number());
  if (auto answered = connection.await_answers(deadline); !answered) return std::unexpected(answered.error());
  xcb_window_t window = XCB_NONE;
  if (xcb_ewmh_get_active_window_reply(&connection.ewmh(), active, &window, nullptr) == 0 || window == XCB_NONE) {
    return std::nullopt;
  }
  const auto cookies = connection.ask_title(window);
  if (auto answered = connection.await_answers(deadline); !answered) return std::unexpected(answered.error());
  std::optional<std::string> title = connection.take_title(cookies);
  if (!title || title->empty()) return std::nullopt;
  return title;
}

class X11ForegroundWindow final : public ForegroundWindow {
 public:
  explicit X11ForegroundWindow(std::chrono::milliseconds answer_limit) : answer_limit_(answer_limit) {}

  std::optional<std::string> title() override {
    const std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + answer_limit_;
    if (connection_ && !connection_->usable()) connection_.reset();
    if (!connection_) {
      auto opened = x11::Connection::open(deadline);
      if (!opened) {
        report(opened.error());
        return std::nullopt;
      }
      connection_ = std::move(*opened);
    }
    auto title = active_window_title(*connection_, deadline);
    if (!title) {
      connection_.reset();  // opened again on the next call
      report(title.error());
      return std::nullopt;
    }
    reported_ = false;
    return std::move(*title);
  }

 private:
  // Once per spell without a server, not on every summoning.
  void report(const x11::Failure& failure) {
    if (reported_) return;
    reported_ = true;
    log::warn(kLogTarget, "platform.foreground.unavailable", {{"error", TavikError::platform(failure.text).message()}});
  }

  const std::chrono::milliseconds answer_limit_;
  std::mutex mutex_;  // guards connection_ and reported_
  std::unique_ptr<x11::Connection> connection_;
  bool reported_ = false;
};

}  // namespace

std::unique_ptr<ForegroundWindow> x11_foreground_window(std::chrono::milliseconds answer_limit) {
  return std::make_unique<X11ForegroundWindow>(answer_limit);
}

}  // namespace tavik::platform
