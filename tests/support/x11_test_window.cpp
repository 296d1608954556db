#include "support/x11_test_window.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "support/x11_session.hpp"

namespace tavik::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Free {
  void operator()(void* memory) const { std::free(memory); }
};

}  // namespace

struct X11TestClient::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;

  ~Connection() { xcb_disconnect(connection); }

  xcb_atom_t atom(std::string_view name) const {
    const auto cookie = xcb_intern_atom(connection, 0, name.size(), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // Waits until the window is mapped or `until` passes.
  bool wait_for_map(xcb_window_t window, Clock::time_point until) const {
    while (true) {
      while (std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(connection)}) {
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY &&
            reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window == window) {
          return true;
        }
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (xcb_connection_has_error(connection) != 0 || left.count() <= 0) return false;
      pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
      poll(&readable, 1, static_cast<int>(left.count()));
    }
  }
};

X11TestClient::X11TestClient() {
  auto opened = std::make_unique<Connection>();
  int screen = 0;
  opened->connection = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(opened->connection) != 0) {
    ADD_FAILURE() << "could not connect to the test's X server";
    return;
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(opened->connection));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&roots);
  opened->screen = roots.data;
  connection_ = std::move(opened);
}

X11TestClient::~X11TestClient() = default;

std::uint32_t X11TestClient::create_window(const WindowTitles& titles) {
  if (!connection_) return 0;
  xcb_connection_t* c = connection_->connection;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_->screen->root, 10, 10, 320, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_->screen->root_visual, XCB_CW_EVENT_MASK, &events);
  const auto set = [&](xcb_atom_t property, xcb_atom_t type, const std::string& bytes) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 8, bytes.size(), bytes.data());
  };
  if (titles.net_wm_name) set(connection_->atom("_NET_WM_NAME"), connection_->atom("UTF8_STRING"), *titles.net_wm_name);
  if (titles.wm_name) set(XCB_ATOM_WM_NAME, connection_->atom(titles.wm_name_type), *titles.wm_name);

  // A map request sent while openbox is still starting can go unanswered for good: ask again.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    xcb_map_window(c, window);
    xcb_flush(c);
    if (connection_->wait_for_map(window, std::min(deadline, Clock::now() + std::chrono::milliseconds(250)))) {
      return window;
    }
  }
  ADD_FAILURE() << "the window manager did not map window " << window;
  return 0;
}

void X11TestClient::destroy_window(std::uint32_t window) {
  if (!connection_) return;
  xcb_destroy_window(connection_->connection, window);
  // A round trip, so the window is gone before the test goes on.
  std::free(xcb_get_input_focus_reply(connection_->connection, xcb_get_input_focus(connection_->connection), nullptr));
}

bool X11TestClient::activate(std::uint32_t window) {
  const auto done = run_program({"xdotool", "windowactivate", "--sync", std::to_string(window)});
  return done && done->exit_status == 0;
}

}  // namespace tavik::test
