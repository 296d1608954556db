#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/result.hpp"
#include "logging/log.hpp"
#include "platform/foreground_window.hpp"
#include "platform/window_title.hpp"

namespace tavik::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "tavik_lib::platform";
// Title properties are read up to this many 32-bit units (4 KiB): room for kMaxTitleCharacters characters of
// four bytes and the escapes of compound text, without copying whatever size a client chose to store.
constexpr std::uint32_t kTitleReadUnits = 1024;
constexpr std::string_view kCompoundTextAtom = "COMPOUND_TEXT";

struct Free {
  void operator()(void* memory) const { std::free(memory); }
};

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

TavikError connection_lost() { return TavikError::platform("the connection to the X server was lost"); }

TavikError connection_refused(int code) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return TavikError::platform("no X display is named in DISPLAY");
  return TavikError::platform(fmt::format("could not connect to the X display {} (xcb error {})", display, code));
}

// One connection to the X server, with the atoms the titles are read by.
class XConnection {
 public:
  // Connects to the display in $DISPLAY and learns the atoms, waiting for them until `deadline` at most.
  static Result<std::unique_ptr<XConnection>> open(Clock::time_point deadline) {
    int screen = 0;
    std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, &screen));
    if (const int error = xcb_connection_has_error(connection.get()); error != 0) {
      return fail(connection_refused(error));
    }
    auto opened = std::make_unique<XConnection>(std::move(connection), screen);
    TAVIK_TRY_VOID(opened->learn_atoms(deadline));
    return opened;
  }

  XConnection(std::unique_ptr<xcb_connection_t, Disconnect> connection, int screen)
      : connection_(std::move(connection)), screen_(screen) {}
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() { xcb_ewmh_connection_wipe(&ewmh_); }

  // False once the server has closed the connection (or broken it), which is only seen by reading from it.
  bool usable() {
    while (std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(connection_.get())}) {
      // Nothing was asked for; whatever the server sent is dropped.
    }
    return xcb_connection_has_error(connection_.get()) == 0;
  }

  // The title of the window the window manager names active; nothing when it names none (or one that is
  // gone), or the window has no title in an encoding that can be read.
  Result<std::optional<std::string>> active_window_title(Clock::time_point deadline) {
    const xcb_get_property_cookie_t active = xcb_ewmh_get_active_window(&ewmh_, screen_);
    TAVIK_TRY_VOID(await_answers(deadline));
    xcb_window_t window = XCB_NONE;
    if (xcb_ewmh_get_active_window_reply(&ewmh_, active, &window, nullptr) == 0 || window == XCB_NONE) {
      return std::nullopt;
    }

    xcb_connection_t* connection = connection_.get();
    const xcb_get_property_cookie_t net_wm_name =
        xcb_get_property(connection, 0, window, ewmh_._NET_WM_NAME, ewmh_.UTF8_STRING, 0, kTitleReadUnits);
    const xcb_get_property_cookie_t wm_name =
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleReadUnits);
    TAVIK_TRY_VOID(await_answers(deadline));

    // Both replies are taken, whichever is used, so none is left queued on the connection.
    std::string title;
    xcb_ewmh_get_utf8_strings_reply_t utf8{};
    if (xcb_ewmh_get_wm_name_reply(&ewmh_, net_wm_name, &utf8, nullptr) != 0) {
      title = decode_window_title(std::string_view(utf8.strings, utf8.strings_len), TitleEncoding::Utf8);
      xcb_ewmh_get_utf8_strings_reply_wipe(&utf8);
    }
    xcb_icccm_get_text_property_reply_t text{};
    if (xcb_icccm_get_text_property_reply(connection, wm_name, &text, nullptr) != 0) {
      const auto encoding = encoding_of(text.encoding);
      if (title.empty() && encoding && text.format == 8) {
        title = decode_window_title(std::string_view(text.name, text.name_len), *encoding);
      }
      xcb_icccm_get_text_property_reply_wipe(&text);
    }
    if (title.empty()) return std::nullopt;
    return title;
  }

 private:
  Result<void> learn_atoms(Clock::time_point deadline) {
    xcb_connection_t* connection = connection_.get();
    std::unique_ptr<xcb_intern_atom_cookie_t, Free> ewmh_atoms(xcb_ewmh_init_atoms(connection, &ewmh_));
    if (!ewmh_atoms) return fail(TavikError::platform("the X server lists no screen"));
    const xcb_intern_atom_cookie_t compound_text =
        xcb_intern_atom(connection, 0, kCompoundTextAtom.size(), kCompoundTextAtom.data());
    TAVIK_TRY_VOID(await_answers(deadline));

    const bool learnt = xcb_ewmh_init_atoms_replies(&ewmh_, ewmh_atoms.release(), nullptr) != 0;
    std::unique_ptr<xcb_intern_atom_reply_t, Free> compound_reply(
        xcb_intern_atom_reply(connection, compound_text, nullptr));
    if (!learnt) {
      // The library has freed its lists already; the destructor must not free them again.
      ewmh_.screens = nullptr;
      ewmh_._NET_WM_CM_Sn = nullptr;
      return fail(TavikError::platform("the X server did not name the window-manager atoms"));
    }
    if (compound_reply) compound_text_ = compound_reply->atom;
    return {};
  }

  std::optional<TitleEncoding> encoding_of(xcb_atom_t type) const {
    if (type == XCB_ATOM_STRING) return TitleEncoding::Latin1;
    if (type == ewmh_.UTF8_STRING) return TitleEncoding::Utf8;
    if (type != XCB_NONE && type == compound_text_) return TitleEncoding::CompoundText;
    return std::nullopt;
  }

  // Sends the requests made so far and waits, until `deadline` at most, for the server to have answered them
  // all; their replies can then be taken without waiting. A server that did not answer in time leaves the
  // connection in an unknown state: the caller drops it.
  Result<void> await_answers(Clock::time_point deadline) {
    xcb_connection_t* connection = connection_.get();
    // The server answers in the order it was asked, so once this reply is in, every earlier one is too.
    const unsigned int last = xcb_get_input_focus(connection).sequence;
    if (xcb_flush(connection) <= 0) return fail(connection_lost());
    while (true) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection, last, &reply, &error) != 0) {
        const bool answered = reply != nullptr || error != nullptr;
        std::free(reply);
        std::free(error);
        if (!answered) return fail(connection_lost());
        return {};
      }
      if (xcb_connection_has_error(connection) != 0) return fail(connection_lost());
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(TavikError::platform("the X server did not answer in time"));
      pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail(connection_lost());
    }
  }

  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  int screen_ = 0;
  xcb_ewmh_connection_t ewmh_{};
  xcb_atom_t compound_text_ = XCB_NONE;
};

class X11ForegroundWindow final : public ForegroundWindow {
 public:
  explicit X11ForegroundWindow(std::chrono::milliseconds answer_limit) : answer_limit_(answer_limit) {}

  std::optional<std::string> title() override {
    const std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + answer_limit_;
    if (connection_ && !connection_->usable()) connection_.reset();
    if (!connection_) {
      auto opened = XConnection::open(deadline);
      if (!opened) {
        report(opened.error());
        return std::nullopt;
      }
      connection_ = std::move(*opened);
    }
    auto title = connection_->active_window_title(deadline);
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
  void report(const TavikError& error) {
    if (reported_) return;
    reported_ = true;
    log::warn(kLogTarget, "platform.foreground.unavailable", {{"error", error.message()}});
  }

  const std::chrono::milliseconds answer_limit_;
  std::mutex mutex_;  // guards connection_ and reported_
  std::unique_ptr<XConnection> connection_;
  bool reported_ = false;
};

}  // namespace

std::unique_ptr<ForegroundWindow> x11_foreground_window(std::chrono::milliseconds answer_limit) {
  return std::make_unique<X11ForegroundWindow>(answer_limit);
}

}  // namespace tavik::platform
