#include "platform/x11_connection.hpp"

#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string_view>

#include <fmt/format.h>

#include "platform/window_title.hpp"

namespace tavik::platform::x11 {
namespace {

// Title properties are read up to this many 32-bit units (4 KiB): room for kMaxTitleCharacters characters of
// four bytes and the escapes of compound text, without copying whatever size a client chose to store.
constexpr std::uint32_t kTitleReadUnits = 1024;
// While another thread may be reading the replies this thread waits for, its wait looks again this often.
constexpr int kPollSliceMs = 5;
constexpr std::uint8_t kBadWindow = 3;

std::string connection_lost() { return "the connection to the X server was lost"; }

std::string connection_refused(int code) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "no X display is named in DISPLAY";
  return fmt::format("could not connect to the X display {} (xcb error {})", display, code);
}

// A connection being made on a thread of its own: the library waits for the server's greeting without a
// limit, so a server that stopped answering would hold the caller for as long as it stays stopped.
struct PendingConnection {
  std::mutex mutex;  // guards everything below
  std::condition_variable made;
  bool done = false;
  bool abandoned = false;
  xcb_connection_t* connection = nullptr;
  int screen = 0;
};

// Connects to `display`, waiting for the server until `deadline` at most. When the server does not greet in
// time, the attempt goes on by itself and closes its connection whenever the server answers.
XResult<xcb_connection_t*> connect_within(const std::string& display, Clock::time_point deadline, int& screen) {
  auto pending = std::make_shared<PendingConnection>();
  std::thread([pending, display] {
    int number = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &number);
    const std::lock_guard lock(pending->mutex);
    if (pending->abandoned) {
      xcb_disconnect(connection);
      return;
    }
    pending->connection = connection;
    pending->screen = number;
    pending->done = true;
    pending->made.notify_one();
  }).detach();

  std::unique_lock lock(pending->mutex);
  if (!pending->made.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending->abandoned = true;
    return failure("the X server did not answer in time");
  }
  if (const int error = xcb_connection_has_error(pending->connection); error != 0) {
    xcb_disconnect(pending->connection);
    return failure(connection_refused(error));
  }
  screen = pending->screen;
  return pending->connection;
}

xcb_intern_atom_cookie_t ask_atom(xcb_connection_t* connection, std::string_view name) {
  return xcb_intern_atom(connection, 0, name.size(), name.data());
}

xcb_atom_t take_atom(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie) {
  const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
  return reply ? reply->atom : XCB_NONE;
}

}  // namespace

XResult<std::unique_ptr<Connection>> Connection::open(Clock::time_point deadline,
                                                      std::initializer_list<xcb_extension_t*> extensions) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return failure(connection_refused(0));
  int screen = 0;
  auto connected = connect_within(display, deadline, screen);
  if (!connected) return std::unexpected(connected.error());
  auto opened = std::make_unique<Connection>(*connected, screen);
  if (opened->screen_ == nullptr) return failure("the X server lists no screen");
  if (auto learnt = opened->learn_atoms(deadline, extensions); !learnt) return std::unexpected(learnt.error());
  return opened;
}

Connection::Connection(xcb_connection_t* connection, int screen) : connection_(connection), screen_number_(screen) {
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem > 0) screen_ = roots.data;
}

Connection::~Connection() {
  if (ewmh_owned_) xcb_ewmh_connection_wipe(&ewmh_);
  xcb_disconnect(connection_);
}

bool Connection::usable() {
  while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
    // Nothing was asked for; whatever the server sent is dropped.
  }
  return xcb_connection_has_error(connection_) == 0;
}

XResult<void> Connection::learn_atoms(Clock::time_point deadline, std::initializer_list<xcb_extension_t*> extensions) {
  Reply<xcb_intern_atom_cookie_t> ewmh_atoms(xcb_ewmh_init_atoms(connection_, &ewmh_));
  if (!ewmh_atoms) return failure("the X server lists no screen");
  const xcb_intern_atom_cookie_t compound_text = ask_atom(connection_, "COMPOUND_TEXT");
  const xcb_intern_atom_cookie_t wm_state = ask_atom(connection_, "WM_STATE");
  const xcb_intern_atom_cookie_t gtk_frame_extents = ask_atom(connection_, "_GTK_FRAME_EXTENTS");
  for (xcb_extension_t* extension : extensions) xcb_prefetch_extension_data(connection_, extension);
  ewmh_owned_ = true;
  // Taking a reply that is not in would block: when the server did not answer, the caller drops the connection
  // with whatever it still owes.
  if (auto answered = await_answers(deadline); !answered) return answered;

  // On failure the library has freed its lists itself.
  ewmh_owned_ = xcb_ewmh_init_atoms_replies(&ewmh_, ewmh_atoms.release(), nullptr) != 0;
  atoms_.compound_text = take_atom(connection_, compound_text);
  atoms_.wm_state = take_atom(connection_, wm_state);
  atoms_.gtk_frame_extents = take_atom(connection_, gtk_frame_extents);
  if (!ewmh_owned_) return failure("the X server did not name the window-manager atoms");
  return {};
}

XResult<void> Connection::await_answers(Clock::time_point deadline) {
  // The server answers in the order it was asked, so once this reply is in, every earlier one is too.
  const unsigned int last = xcb_get_input_focus(connection_).sequence;
  if (xcb_flush(connection_) <= 0) return failure(connection_lost());
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, last, &reply, &error) != 0) {
      const bool answered = reply != nullptr || error != nullptr;
      std::free(reply);
      std::free(error);
      if (!answered) return failure(connection_lost());
      return {};
    }
    if (xcb_connection_has_error(connection_) != 0) return failure(connection_lost());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("the X server did not answer in time");
    pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
    const int slice = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), kPollSliceMs));
    if (poll(&readable, 1, slice) < 0 && errno != EINTR) return failure(connection_lost());
  }
}

xcb_get_property_cookie_t Connection::ask_property(xcb_window_t window, xcb_atom_t property, std::uint32_t units) {
  return xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
}

Property Connection::take_property(xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* raw_error = nullptr;
  const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, &raw_error));
  const Reply<xcb_generic_error_t> error(raw_error);
  Property property;
  if (!reply) {
    property.window_exists = !(error && error->error_code == kBadWindow);
    return property;
  }
  property.type = reply->type;
  property.format = reply->format;
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  if (value != nullptr && length > 0) property.bytes.assign(value, static_cast<std::size_t>(length));
  return property;
}

Connection::TitleCookies Connection::ask_title(xcb_window_t window) {
  return {.net_wm_name = ask_property(window, ewmh_._NET_WM_NAME, kTitleReadUnits),
          .wm_name = ask_property(window, XCB_ATOM_WM_NAME, kTitleReadUnits)};
}

std::optional<std::string> Connection::take_title(TitleCookies cookies) {
  // Both replies are taken, whichever is used, so none is left queued on the connection.
  const Property net_wm_name = take_property(cookies.net_wm_name);
  const Property wm_name = take_property(cookies.wm_name);
  if (!net_wm_name.window_exists || !wm_name.window_exists) return std::nullopt;

  if (net_wm_name.type == ewmh_.UTF8_STRING && net_wm_name.format == 8) {
    std::string title = decode_window_title(net_wm_name.bytes, TitleEncoding::Utf8);
    if (!title.empty()) return title;
  }
  if (wm_name.format != 8) return std::string();
  if (wm_name.type == XCB_ATOM_STRING) return decode_window_title(wm_name.bytes, TitleEncoding::Latin1);
  if (wm_name.type == ewmh_.UTF8_STRING) return decode_window_title(wm_name.bytes, TitleEncoding::Utf8);
  if (wm_name.type != XCB_NONE && wm_name.type == atoms_.compound_text) {
    return decode_window_title(wm_name.bytes, TitleEncoding::CompoundText);
  }
  return std::string();
}

}  // namespace tavik::platform::x11
