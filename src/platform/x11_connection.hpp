#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

// One connection to the X server in $DISPLAY, shared by the platform's X11 readers (the foreground window and
// the capture kit), with the atoms they read by and waits for the server that never outlast a deadline.
namespace tavik::platform::x11 {

using Clock = std::chrono::steady_clock;

// Why talking to the X server failed, in words for the user.
struct Failure {
  std::string text;
};

template <typename T>
using XResult = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(std::string text) { return std::unexpected(Failure{std::move(text)}); }

struct Free {
  void operator()(void* memory) const { std::free(memory); }
};

template <typename T>
using Reply = std::unique_ptr<T, Free>;

// The atoms that are not among the window-manager atoms xcb-ewmh learns.
struct ExtraAtoms {
  xcb_atom_t compound_text = XCB_NONE;
  xcb_atom_t wm_state = XCB_NONE;
  xcb_atom_t gtk_frame_extents = XCB_NONE;
};

// What a property read found.
struct Property {
  bool window_exists = true;  // false when the server answered that the window is gone
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;  // the value as stored; empty when the window has no such property
};

class Connection {
 public:
  // Connects to the display in $DISPLAY and learns the atoms, waiting for the server until `deadline` at most.
  // Extensions named in `extensions` are asked about in the same wait, so reading their data later does not
  // block.
  static XResult<std::unique_ptr<Connection>> open(Clock::time_point deadline,
                                                   std::initializer_list<xcb_extension_t*> extensions = {});

  Connection(xcb_connection_t* connection, int screen);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int screen_number() const { return screen_number_; }
  xcb_ewmh_connection_t& ewmh() { return ewmh_; }
  const ExtraAtoms& atoms() const { return atoms_; }

  // False once the server has closed the connection (or broken it), which is only seen by reading from it.
  bool usable();

  // Sends the requests made so far and waits, until `deadline` at most, for the server to have answered them
  // all; their replies can then be taken without waiting. A server that did not answer in time leaves the
  // connection in an unknown state: the caller drops it. Safe to call from several threads at once.
  XResult<void> await_answers(Clock::time_point deadline);

  // Asks for a property of `window`, at most `units` 32-bit units of it, of any type.
  xcb_get_property_cookie_t ask_property(xcb_window_t window, xcb_atom_t property, std::uint32_t units);
  // The answer to ask_property; call after await_answers.
  Property take_property(xcb_get_property_cookie_t cookie);

  // The two properties a title is read from; ask, await, then take.
  struct TitleCookies {
    xcb_get_property_cookie_t net_wm_name;
    xcb_get_property_cookie_t wm_name;
  };
  TitleCookies ask_title(xcb_window_t window);
  // The window's _NET_WM_NAME, else its WM_NAME in an encoding that is read; empty when it has neither.
  // Nothing when the window is gone.
  std::optional<std::string> take_title(TitleCookies cookies);

 private:
  XResult<void> learn_atoms(Clock::time_point deadline, std::initializer_list<xcb_extension_t*> extensions);

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  int screen_number_ = 0;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_owned_ = false;  // whether ewmh_ holds lists the library allocated
  ExtraAtoms atoms_;
};

}  // namespace tavik::platform::x11
