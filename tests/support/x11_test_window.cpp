/*
 * Opens a separate client connection to the test's X server and uses it to make, place, hide and
 * inspect top-level windows. A window gets its background and properties before it is mapped, so
 * the window manager can already read them when the map request reaches it. XCB only queues
 * requests, so the methods that change a window end with a round trip or wait for an event before
 * they return. When the connection fails the pointer stays null, and the methods that talk to the
 * server directly then give back an empty result.
 */
#include "support/x11_test_window.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/x11_session.hpp"

namespace tavik::test {
namespace {

using Clock = std::chrono::steady_clock;

// XCB hands out replies and events as malloc'd memory that the caller must release with free; a
// plain unique_ptr would call delete on them.
struct Free {
  void operator()(void* memory) const { std::free(memory); }
};

// A round trip, so what was asked of the server is done before the test goes on.
void round_trip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

// Owns the connection. The screen pointer leads into the setup data that belongs to the
// connection, so it must not outlive it.
struct X11TestClient::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;

  // Closing the connection makes the server destroy the windows made through it. xcb_connect's
  // error object is released this way too, so this also holds for a connection that never opened.
  ~Connection() { xcb_disconnect(connection); }

  // Costs a round trip per call. The 0 means the atom is created if no client has named it yet, so
  // XCB_NONE comes back only when the request itself failed.
  xcb_atom_t atom(std::string_view name) const {
    const auto cookie = xcb_intern_atom(connection, 0, name.size(), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // Waits until the window is mapped or `until` passes.
  bool wait_for_map(xcb_window_t window, Clock::time_point until) const {
    while (true) {
      // Empties the queue before sleeping: XCB may already have read an event off the socket, and
      // poll would then wait for bytes that have come and gone. Events other than the awaited one
      // are dropped.
      while (std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(connection)}) {
        // The top bit marks an event that came through SendEvent: a MapNotify is 19 and a sent one
        // 19 + 128 = 147, which the mask turns back into 19.
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY &&
            reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window == window) {
          return true;
        }
      }
      // Rounded up, so that 0.4 ms left means a wait of 1 ms and not a zero that ends the wait
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      // The order matters: a negative timeout would make poll block without limit, and a broken
      // connection could keep its descriptor readable and turn the loop into a busy one.
      if (xcb_connection_has_error(connection) != 0 || left.count() <= 0) return false;
      pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
      poll(&readable, 1, static_cast<int>(left.count()));
    }
  }
};

X11TestClient::X11TestClient() {
  // Held in a local until the screen is known. An early return releases it and leaves connection_
  // null, which is what connected() reports.
  auto opened = std::make_unique<Connection>();
  int screen = 0;
  opened->connection = xcb_connect(nullptr, &screen);
  // xcb_connect signals failure through the object it returns, not through a null pointer, so the
  // error has to be asked for.
  if (xcb_connection_has_error(opened->connection) != 0) {
    ADD_FAILURE() << "could not connect to the test's X server";
    return;
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(opened->connection));
  // The screen number comes from the display name; the setup lists its screens in order, so that
  // many steps lead to the right root.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&roots);
  opened->screen = roots.data;
  connection_ = std::move(opened);
}

X11TestClient::~X11TestClient() = default;

std::uint32_t X11TestClient::create_window(const WindowTitles& titles) {
  return create_window(TestWindow{.titles = titles, .wm_class = std::nullopt});
}

std::uint32_t X11TestClient::create_window(const TestWindow& window_layout) {
  if (!connection_) return 0;
  xcb_connection_t* c = connection_->connection;
  xcb_screen_t* screen = connection_->screen;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_pixmap_t background = XCB_NONE;
  // The width is taken from the first row, so the other rows must be as long: the pixel count has
  // to equal width times height. A tile of 2 rows of 3 pixels makes 6 values, sent as 24 bytes.
  if (!window_layout.tile.empty() && !window_layout.tile.front().empty()) {
    // Pixels of depth 24 travel as 32-bit values, least significant byte first on this machine.
    const auto tile_width = static_cast<std::uint16_t>(window_layout.tile.front().size());
    const auto tile_height = static_cast<std::uint16_t>(window_layout.tile.size());
    std::vector<std::uint32_t> pixels;
    for (const auto& row : window_layout.tile) pixels.insert(pixels.end(), row.begin(), row.end());
    background = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, background, screen->root, tile_width, tile_height);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, background, 0, nullptr);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, background, gc, tile_width, tile_height, 0, 0, 0, screen->root_depth,
                  pixels.size() * 4, reinterpret_cast<const std::uint8_t*>(pixels.data()));
    xcb_free_gc(c, gc);
  }
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // The server reads the values in ascending order of their mask bits, so the background must
  // stand before the event mask. Without StructureNotify no MapNotify would reach wait_for_map.
  const std::uint32_t values[] = {background != XCB_NONE ? background : screen->white_pixel, events};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, window_layout.x, window_layout.y,
                    window_layout.width, window_layout.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    (background != XCB_NONE ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_EVENT_MASK, values);
  if (background != XCB_NONE) xcb_free_pixmap(c, background);  // the window keeps its own reference
  // The count is in items of the given format, not in bytes: characters for 8, whole 32-bit values
  // for 32.
  const auto set = [&](xcb_atom_t property, xcb_atom_t type, int format, const void* data, std::size_t count) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, format, count, data);
  };
  const auto set_text = [&](xcb_atom_t property, xcb_atom_t type, const std::string& bytes) {
    set(property, type, 8, bytes.data(), bytes.size());
  };
  const WindowTitles& titles = window_layout.titles;
  if (titles.net_wm_name) {
    set_text(connection_->atom("_NET_WM_NAME"), connection_->atom("UTF8_STRING"), *titles.net_wm_name);
  }
  if (titles.wm_name) set_text(XCB_ATOM_WM_NAME, connection_->atom(titles.wm_name_type), *titles.wm_name);
  if (window_layout.wm_class) {
    // WM_CLASS holds two strings, instance then class, each closed by a null byte: "Sketchpad" is
    // stored as sketchpad\0Sketchpad\0. The lambda takes unsigned char because tolower is
    // undefined for negative values.
    std::string instance = *window_layout.wm_class;
    std::ranges::transform(instance, instance.begin(), [](unsigned char ch) { return std::tolower(ch); });
    set_text(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, instance + '\0' + *window_layout.wm_class + '\0');
  }
  if (window_layout.type) {
    const xcb_atom_t type = connection_->atom(*window_layout.type);
    set(connection_->atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, &type, 1);
  }
  if (window_layout.net_wm_pid)
    set(connection_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &*window_layout.net_wm_pid, 1);
  if (!window_layout.mapped) {
    round_trip(c);
    return window;
  }

  // A map request sent while openbox is still starting can go unanswered for good: ask again.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Up to 5 seconds in slices of 250 ms, so about 20 requests at most. Mapping a window that is
  // already mapped has no effect, which makes the repeats harmless.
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

void X11TestClient::unmap_window(std::uint32_t window) {
  if (!connection_) return;
  xcb_unmap_window(connection_->connection, window);
  // ICCCM: a client withdraws its window with a synthetic UnmapNotify to the root as well.
  xcb_unmap_notify_event_t notify{};
  notify.response_type = XCB_UNMAP_NOTIFY;
  notify.event = connection_->screen->root;
  notify.window = window;
  // Sent with the substructure masks so that it reaches the client that manages the root. A window
  // that is already unmapped, such as a minimised one, causes no real UnmapNotify, and this event
  // is then the only sign of the withdrawal.
  xcb_send_event(connection_->connection, 0, connection_->screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&notify));
  round_trip(connection_->connection);
}

std::optional<std::pair<std::int32_t, std::int32_t>> X11TestClient::position(std::uint32_t window) {
  if (!connection_) return std::nullopt;
  xcb_connection_t* c = connection_->connection;
  // Translates the window's own corner (0, 0) into root coordinates, which also works when the
  // window manager has put it inside a frame. A window that no longer exists gives no reply.
  std::unique_ptr<xcb_translate_coordinates_reply_t, Free> placed(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, window, connection_->screen->root, 0, 0), nullptr));
  if (!placed) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{placed->dst_x, placed->dst_y};
}

FrameExtents X11TestClient::frame_extents(std::uint32_t window) {
  if (!connection_) return {};
  xcb_connection_t* c = connection_->connection;
  std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, connection_->atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr));
  // Four 32-bit values make 16 bytes. A property that is not set has length 0, so it reads as a
  // frame of zero width, just like a failed request.
  if (!reply || xcb_get_property_value_length(reply.get()) < 16) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {.left = values[0], .right = values[1], .top = values[2], .bottom = values[3]};
}

void X11TestClient::destroy_window(std::uint32_t window) {
  if (!connection_) return;
  xcb_destroy_window(connection_->connection, window);
  round_trip(connection_->connection);
}

std::uint32_t X11TestClient::active_window() {
  if (!connection_) return XCB_NONE;
  xcb_connection_t* c = connection_->connection;
  std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, connection_->screen->root, connection_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  // One window id is 4 bytes; a missing property is shorter and counts as no active window.
  if (!reply || xcb_get_property_value_length(reply.get()) < 4) return XCB_NONE;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

bool X11TestClient::activate(std::uint32_t window) {
  // A window manager that is still finishing its start can take the focus back right after giving it: ask
  // again until the window stays active a moment after the answer.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    const auto done = run_program({"xdotool", "windowactivate", "--sync", std::to_string(window)});
    // Only a lost focus is worth another try: if xdotool cannot run or reports an error, the wait
    // ends at once. The deadline is checked between runs, so a run started just before it may end
    // after it.
    if (!done || done->exit_status != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (active_window() == window) return true;
  }
  return false;
}

}  // namespace tavik::test
