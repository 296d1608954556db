#include "platform/x11_capture_kit.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/pixels.hpp"
#include "platform/window_rules.hpp"
#include "platform/window_title.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_window_facts.hpp"

namespace tavik::platform {
namespace {

using x11::Clock;
using x11::Reply;
using ConnectionPtr = std::shared_ptr<x11::Connection>;
using x11::ask_about;
using x11::cardinals;
using x11::first_cardinal;
using x11::take_answers;
using x11::WindowAnswer;
using x11::WindowQuery;
using enum x11::WindowPart;

// A frame window sits this many windows at most above its client (openbox and most managers use one or two).
constexpr int kMostFrameLevels = 8;
constexpr std::string_view kWindowGone = "the window no longer exists";
constexpr std::string_view kCaptureFailed = "Capture window failed";
constexpr std::string_view kPixelsUnreadable = "Get RGBA data failed";

// Why reading pixels failed: the server refused the request (the area is not there to read), or the reason.
struct PixelFailure {
  bool refused = false;
  std::string text;
};
using PixelResult = std::expected<CapturedImage, PixelFailure>;

// A failed read as the kit reports it; `refusal` names a refused request.
CaptureResult<CapturedImage> reported(PixelResult result, std::string_view refusal) {
  if (result) return std::move(*result);
  if (result.error().refused) return std::unexpected(CaptureError{std::string(refusal)});
  return std::unexpected(CaptureError{std::move(result.error().text)});
}

std::unexpected<CaptureError> capture_error(std::string text) { return std::unexpected(CaptureError{std::move(text)}); }

// Propagates the failure of a CaptureResult, otherwise yields its value.
#define TAVIK_CAPTURE_TRY(expression)                                              \
  ({                                                                               \
    auto capture_try_result_ = (expression);                                       \
    if (!capture_try_result_) return std::unexpected(capture_try_result_.error()); \
    std::move(capture_try_result_).value();                                        \
  })
#define TAVIK_CAPTURE_TRY_VOID(expression)                                         \
  do {                                                                             \
    auto capture_try_result_ = (expression);                                       \
    if (!capture_try_result_) return std::unexpected(capture_try_result_.error()); \
  } while (false)

// The name the kernel keeps for a process (at most 15 bytes); empty when the process cannot be read.
std::string process_name(std::uint32_t pid) {
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return decode_window_title(name, TitleEncoding::Utf8);
}

// How the server sends the pixels of `depth` in the visual `visual_id`; nothing for a depth it does not
// describe or a visual without colour masks.
std::optional<PixelLayout> layout_of(const x11::Connection& connection, std::uint8_t depth, xcb_visualid_t visual_id,
                                     std::uint32_t width) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  PixelLayout layout;
  layout.most_significant_byte_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool found_format = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth != depth) continue;
    layout.bits_per_pixel = formats.data->bits_per_pixel;
    const std::uint32_t pad = std::max<std::uint32_t>(formats.data->scanline_pad, 8);
    layout.stride =
        static_cast<std::uint32_t>((std::uint64_t{width} * layout.bits_per_pixel + pad - 1) / pad * pad / 8);
    found_format = true;
  }
  if (!found_format) return std::nullopt;
  for (auto depths = xcb_screen_allowed_depths_iterator(connection.screen()); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id != visual_id) continue;
      if (visuals.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
          visuals.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
        return std::nullopt;
      }
      layout.red_mask = visuals.data->red_mask;
      layout.green_mask = visuals.data->green_mask;
      layout.blue_mask = visuals.data->blue_mask;
      return layout;
    }
  }
  return std::nullopt;
}

// A System V shared-memory segment this process made and attached, removed when it goes (the server's
// attachment, if any, keeps it alive until the server lets go).
class SharedSegment {
 public:
  explicit SharedSegment(std::size_t size) : size_(size) {
    id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* address = shmat(id_, nullptr, 0);
    if (address != reinterpret_cast<void*>(-1)) data_ = static_cast<std::uint8_t*>(address);
  }
  ~SharedSegment() {
    if (data_ != nullptr) shmdt(data_);
    remove_name();
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  bool attached() const { return data_ != nullptr; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(id_); }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Once the server has attached the segment, its name can go: the memory then lives as long as an
  // attachment does, and nothing is left behind should this process end abruptly.
  void remove_name() {
    if (id_ >= 0 && !removed_) shmctl(id_, IPC_RMID, nullptr);
    removed_ = true;
  }

 private:
  std::size_t size_ = 0;
  int id_ = -1;
  bool removed_ = false;
  std::uint8_t* data_ = nullptr;
};

class X11CaptureKit final : public CaptureKit {
 public:
  explicit X11CaptureKit(X11CaptureKitOptions options)
      : answer_limit_(options.answer_limit),
        own_pid_(options.own_pid.value_or(static_cast<std::uint32_t>(getpid()))),
        shared_memory_(options.shared_memory) {}

  CaptureResult<std::vector<WindowHandle>> enumerate_windows() override {
    const auto deadline = Clock::now() + answer_limit_;
    const ConnectionPtr connection = TAVIK_CAPTURE_TRY(connect(deadline));
    xcb_ewmh_connection_t& ewmh = connection->ewmh();
    const xcb_window_t root = connection->root();
    const auto stacking = connection->ask_property(root, ewmh._NET_CLIENT_LIST_STACKING, x11::kListReadUnits);
    const auto mapping = connection->ask_property(root, ewmh._NET_CLIENT_LIST, x11::kListReadUnits);
    const auto current_desktop = connection->ask_property(root, ewmh._NET_CURRENT_DESKTOP, 1);
    TAVIK_CAPTURE_TRY_VOID(await(connection, deadline));

    // The stacking list runs from the bottom up; the topmost window comes first, as on screen.
    std::vector<std::uint32_t> clients = cardinals(connection->take_property(stacking));
    std::ranges::reverse(clients);
    const auto mapped = cardinals(connection->take_property(mapping));
    if (clients.empty()) clients = mapped;
    const auto desktop = first_cardinal(connection->take_property(current_desktop));

    std::vector<WindowQuery> asked;
    asked.reserve(clients.size());
    for (const std::uint32_t window : clients) {
      asked.push_back(
          ask_about(*connection, window,
                    kAttributes | kGeometry | kClass | kType | kState | kDesktop | kExtents | kTitle | kPid));
    }
    TAVIK_CAPTURE_TRY_VOID(await(connection, deadline));

    std::vector<WindowHandle> readable;
    for (const WindowQuery& one : asked) {
      WindowAnswer answered = take_answers(*connection, one);
      answered.facts.current_desktop = desktop;
      if (answered.exists && is_readable(answered.facts, own_pid_)) readable.push_back(one.window);
    }
    return readable;
  }

  CaptureResult<std::string> get_window_title(WindowHandle window) override {
    const WindowAnswer answered = TAVIK_CAPTURE_TRY(read(window, kTitle));
    return answered.title;
  }

  CaptureResult<std::string> get_window_app_name(WindowHandle window) override {
    const WindowAnswer answered = TAVIK_CAPTURE_TRY(read(window, kClass | kPid));
    if (!answered.facts.class_name.empty()) return answered.facts.class_name;
    if (answered.facts.pid) return process_name(*answered.facts.pid);
    return std::string();
  }

  bool is_minimised(WindowHandle window) override {
    const auto answered = read(window, kState);
    return answered && answered->facts.iconic;
  }

  std::optional<WindowHandle> foreground_window() override {
    const auto deadline = Clock::now() + answer_limit_;
    const auto connection = connect(deadline);
    if (!connection) return std::nullopt;
    const auto active = (*connection)->ask_property((*connection)->root(), (*connection)->ewmh()._NET_ACTIVE_WINDOW, 1);
    if (!await(*connection, deadline)) return std::nullopt;
    const auto window = first_cardinal((*connection)->take_property(active));
    if (!window || *window == XCB_NONE) return std::nullopt;
    return *window;
  }

  CaptureResult<std::vector<Monitor>> enumerate_monitors() override {
    const auto deadline = Clock::now() + answer_limit_;
    const ConnectionPtr connection = TAVIK_CAPTURE_TRY(connect(deadline));
    xcb_connection_t* c = connection->get();
    const xcb_screen_t* screen = connection->screen();
    const std::vector<Monitor> whole_screen{
        {.x = 0, .y = 0, .width = screen->width_in_pixels, .height = screen->height_in_pixels, .name = "screen"}};

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || !randr->present) return whole_screen;
    const auto version = xcb_randr_query_version(c, 1, 5);
    const auto monitors = xcb_randr_get_monitors(c, connection->root(), 1);
    TAVIK_CAPTURE_TRY_VOID(await(connection, deadline));
    const Reply<xcb_randr_query_version_reply_t> version_reply(xcb_randr_query_version_reply(c, version, nullptr));
    const Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(c, monitors, nullptr));
    // Before version 1.5 the server has no monitors to list; the screen is then the one monitor.
    if (!version_reply || !reply || reply->nMonitors == 0) return whole_screen;

    std::vector<Monitor> listed;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      listed.push_back({.x = it.data->x, .y = it.data->y, .width = it.data->width, .height = it.data->height});
      names.push_back(xcb_get_atom_name(c, it.data->name));
    }
    TAVIK_CAPTURE_TRY_VOID(await(connection, deadline));
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
      if (!name) continue;
      listed[i].name = decode_window_title(
          std::string_view(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get())),
          TitleEncoding::Latin1);
    }
    return listed;
  }

  CaptureResult<CapturedImage> capture_monitor_image(const Monitor& monitor) override {
    const auto deadline = Clock::now() + answer_limit_;
    const ConnectionPtr connection = TAVIK_CAPTURE_TRY(connect(deadline));
    const Rect area = intersection({.x = monitor.x, .y = monitor.y, .width = monitor.width, .height = monitor.height},
                                   screen_area(*connection));
    if (area.empty()) return capture_error("the monitor lies outside the screen");
    return reported(read_pixels(connection, connection->root(), area, deadline),
                    "the X server did not give the screen's pixels");
  }

  CaptureResult<CapturedImage> capture_window_pixels(WindowHandle window) override {
    const auto deadline = Clock::now() + answer_limit_;
    const ConnectionPtr connection = TAVIK_CAPTURE_TRY(connect(deadline));
    const WindowQuery asked = ask_about(*connection, window, kAttributes | kPosition | kExtents);
    TAVIK_CAPTURE_TRY_VOID(await(connection, deadline));
    const WindowAnswer answered = take_answers(*connection, asked);
    if (!answered.exists) return capture_error(std::string(kWindowGone));
    // A window that is not shown (minimised, on another desktop) has no pixels on screen to read.
    if (!answered.facts.viewable) return capture_error(std::string(kCaptureFailed));

    const Rect frame = answered.facts.frame;
    const Rect on_screen = intersection(frame, screen_area(*connection));
    if (on_screen.empty()) return CapturedImage{};
    // The frame as the window manager draws it gives the window's own pixels where a compositor keeps them;
    // it can only be read whole and on screen. Otherwise the screen itself is read where the window lies.
    if (on_screen == frame) {
      auto own = frame_pixels(connection, window, frame, deadline);
      if (own || !own.error().refused) return reported(std::move(own), kCaptureFailed);
    }
    return reported(read_pixels(connection, connection->root(), on_screen, deadline), kCaptureFailed);
  }

 private:
  CaptureResult<ConnectionPtr> connect(Clock::time_point deadline) {
    ConnectionPtr current = connection_.load();
    if (current && current->usable()) return current;
    auto opened = x11::Connection::open(deadline, {&xcb_res_id, &xcb_randr_id, &xcb_shm_id});
    if (!opened) return capture_error(std::move(opened.error().text));
    ConnectionPtr fresh = std::move(*opened);
    connection_.store(fresh);
    return fresh;
  }

  // Waits for the answers; a connection the server did not answer on is dropped for the next call.
  CaptureResult<void> await(const ConnectionPtr& connection, Clock::time_point deadline) {
    if (auto answered = connection->await_answers(deadline); !answered) {
      ConnectionPtr expected = connection;
      connection_.compare_exchange_strong(expected, nullptr);
      return capture_error(std::move(answered.error().text));
    }
    return {};
  }

  CaptureResult<WindowAnswer> read(WindowHandle window, unsigned parts) {
    const auto deadline = Clock::now() + answer_limit_;
    const ConnectionPtr connection = TAVIK_CAPTURE_TRY(connect(deadline));
    const WindowQuery asked = ask_about(*connection, window, parts);
    TAVIK_CAPTURE_TRY_VOID(await(connection, deadline));
    WindowAnswer answered = take_answers(*connection, asked);
    if (!answered.exists) return capture_error(std::string(kWindowGone));
    return answered;
  }

  static Rect screen_area(const x11::Connection& connection) {
    return {
        .x = 0, .y = 0, .width = connection.screen()->width_in_pixels, .height = connection.screen()->height_in_pixels};
  }

  // The pixels of `frame` (root coordinates) read from the top-level window that holds `client`: the window
  // manager's frame, or the client itself when nothing frames it.
  PixelResult frame_pixels(const ConnectionPtr& connection, xcb_window_t client, const Rect& frame,
                           Clock::time_point deadline) {
    xcb_connection_t* c = connection->get();
    xcb_window_t top = client;
    for (int level = 0; level < kMostFrameLevels; ++level) {
      const auto tree = xcb_query_tree(c, top);
      if (auto answered = await(connection, deadline); !answered) return lost(answered.error());
      const Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, tree, nullptr));
      if (!reply) return std::unexpected(PixelFailure{.text = std::string(kWindowGone)});
      if (reply->parent == connection->root() || reply->parent == XCB_NONE) break;
      top = reply->parent;
    }
    const auto origin = xcb_translate_coordinates(c, top, connection->root(), 0, 0);
    if (auto answered = await(connection, deadline); !answered) return lost(answered.error());
    const Reply<xcb_translate_coordinates_reply_t> placed(xcb_translate_coordinates_reply(c, origin, nullptr));
    if (!placed) return std::unexpected(PixelFailure{.text = std::string(kWindowGone)});
    const Rect inside{
        .x = frame.x - placed->dst_x, .y = frame.y - placed->dst_y, .width = frame.width, .height = frame.height};
    return read_pixels(connection, top, inside, deadline);
  }

  // The pixels of `area` of `drawable` (in its own coordinates), as red, green, blue, alpha: through shared
  // memory when the server offers it, which spares sending megabytes over the socket, else in the reply.
  PixelResult read_pixels(const ConnectionPtr& connection, xcb_drawable_t drawable, const Rect& area,
                          Clock::time_point deadline) {
    if (shared_memory_) {
      if (auto shared = read_shared_pixels(connection, drawable, area, deadline)) return std::move(*shared);
    }
    if (!connection->usable()) return std::unexpected(PixelFailure{.text = "the connection to the X server was lost"});
    xcb_connection_t* c = connection->get();
    const auto width = static_cast<std::uint16_t>(area.width);
    const auto height = static_cast<std::uint16_t>(area.height);
    const auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(area.x),
                                      static_cast<std::int16_t>(area.y), width, height, ~0u);
    if (auto answered = await(connection, deadline); !answered) return lost(answered.error());
    const Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookie, nullptr));
    if (!reply) return std::unexpected(PixelFailure{.refused = true});
    const std::span<const std::uint8_t> data(xcb_get_image_data(reply.get()),
                                             static_cast<std::size_t>(xcb_get_image_data_length(reply.get())));
    return convert(*connection, data, width, height, reply->depth, reply->visual);
  }

  // The shared-memory way of read_pixels; nothing when the server does not offer it or it failed.
  std::optional<CapturedImage> read_shared_pixels(const ConnectionPtr& connection, xcb_drawable_t drawable,
                                                  const Rect& area, Clock::time_point deadline) {
    xcb_connection_t* c = connection->get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
    if (extension == nullptr || !extension->present) return std::nullopt;
    const auto width = static_cast<std::uint16_t>(area.width);
    const auto height = static_cast<std::uint16_t>(area.height);
    // Room for pixels of up to 32 bits with rows padded to 32 bits, whatever the depth turns out to be.
    const std::size_t size = std::size_t{width} * height * 4;

    // The kept segment serves one capture at a time; a capture that finds it in use makes its own.
    std::unique_lock keeping(kept_.mutex, std::try_to_lock);
    const bool reuse = keeping && kept_.segment && kept_.segment->size() >= size && kept_.owner.lock() == connection;
    std::unique_ptr<SharedSegment> fresh;
    xcb_shm_seg_t id = kept_.id;
    std::optional<xcb_void_cookie_t> attach;
    if (!reuse) {
      fresh = std::make_unique<SharedSegment>(size);
      if (!fresh->attached()) return std::nullopt;
      id = xcb_generate_id(c);
      attach = xcb_shm_attach_checked(c, id, fresh->id(), 0);
    }
    const auto cookie =
        xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y), width,
                          height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0);
    if (!keeping) xcb_shm_detach(c, id);
    const bool answered = static_cast<bool>(await(connection, deadline));
    if (fresh) fresh->remove_name();
    if (!answered) return std::nullopt;
    const Reply<xcb_generic_error_t> attach_error(attach ? xcb_request_check(c, *attach) : nullptr);
    const Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, nullptr));
    if (keeping && !reuse) {
      if (kept_.segment && kept_.owner.lock() == connection) xcb_shm_detach(c, kept_.id);
      kept_.owner = connection;
      kept_.id = id;
      kept_.segment = attach_error ? nullptr : std::move(fresh);
    }
    const SharedSegment* used = keeping ? kept_.segment.get() : fresh.get();
    if (attach_error || !reply || used == nullptr || reply->size > size) return std::nullopt;
    auto image = convert(*connection, std::span(used->data(), reply->size), width, height, reply->depth, reply->visual);
    if (!image) return std::nullopt;
    return std::move(*image);
  }

  static std::unexpected<PixelFailure> lost(CaptureError error) {
    return std::unexpected(PixelFailure{.text = std::move(error.text)});
  }

  // The server's pixels as red, green, blue, alpha; a layout that cannot be read fails.
  static PixelResult convert(const x11::Connection& connection, std::span<const std::uint8_t> data, std::uint16_t width,
                             std::uint16_t height, std::uint8_t depth, xcb_visualid_t visual) {
    if (visual == XCB_NONE) visual = connection.screen()->root_visual;
    const auto layout = layout_of(connection, depth, visual, width);
    if (!layout) return std::unexpected(PixelFailure{.text = std::string(kPixelsUnreadable)});
    auto image = to_rgba(data, width, height, *layout);
    if (!image) return std::unexpected(PixelFailure{.text = std::string(kPixelsUnreadable)});
    return std::move(*image);
  }

  const std::chrono::milliseconds answer_limit_;
  const std::uint32_t own_pid_;
  const bool shared_memory_;
  // The segment the last capture used, still attached by the server, so the next capture writes and reads
  // memory that is already mapped (a full screen is megabytes of fresh pages otherwise).
  struct KeptSegment {
    std::mutex mutex;                      // guards the rest; only ever tried, never waited for
    std::weak_ptr<x11::Connection> owner;  // the connection the server's attachment belongs to
    xcb_shm_seg_t id = 0;
    std::unique_ptr<SharedSegment> segment;
  } kept_;
  // The connection the next call uses; swapped atomically, so no call waits for another.
  std::atomic<ConnectionPtr> connection_;
};

#undef TAVIK_CAPTURE_TRY
#undef TAVIK_CAPTURE_TRY_VOID

}  // namespace

std::unique_ptr<CaptureKit> x11_capture_kit(X11CaptureKitOptions options) {
  return std::make_unique<X11CaptureKit>(options);
}

}  // namespace tavik::platform
