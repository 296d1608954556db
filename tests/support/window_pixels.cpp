/*
 * Captures pixels from the X server as tightly packed RGB and builds waiting, comparing and saving
 * on top. A capture opens its own connection, checks it, then hands a drawable and a rectangle to
 * rgb_of, which turns the reply into a Picture. The settled functions give such a capture to one
 * polling loop that compares successive pictures, and settled_picture_where repeats that until a
 * predicate accepts the result. Failed captures travel as empty optionals, so a window that cannot
 * be read yet is simply polled again.
 */
#include "support/window_pixels.hpp"

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace tavik::test {

using namespace std::chrono_literals;

namespace {

// xcb hands out replies as malloc'ed blocks the caller must free; a null reply, from a failed
// request, is never passed to the deleter.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb_connect gives an object even when it fails, and that one must be disconnected too, so the
// owner is set up before the error check.
struct ConnectionClose {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// Compares each later pixel with the first and stops at the first difference. A picture of one
// pixel or none counts as one colour, since the loop does not run.
bool one_colour(const Picture& picture) {
  for (std::size_t at = 3; at < picture.rgb.size(); at += 3)
    if (picture.rgb.compare(at, 3, picture.rgb, 0, 3) != 0) return false;
  return true;
}

// A 24-bit image, as the server serves it (four bytes a pixel, blue first), as RGB rows.
std::optional<Picture> rgb_of(xcb_connection_t* connection, xcb_drawable_t drawable, int x, int y, int width,
                              int height) {
  const ReplyPtr<xcb_get_image_reply_t> image(
      xcb_get_image_reply(connection,
                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(height), ~0U),
                          nullptr),
      &std::free);
  // Null when the server refused the request, for instance because the window is not mapped.
  if (!image) return std::nullopt;
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  // Guards the loop below, which reads four bytes for each pixel and assumes no row padding. A
  // 10x4 image must be 160 bytes; a server sending two bytes a pixel would give 80 and be refused.
  if (length != pixels * 4) return std::nullopt;
  const std::uint8_t* data = xcb_get_image_data(image.get());
  Picture picture{width, height, std::string(pixels * 3, '\0')};
  for (std::size_t at = 0; at < pixels; ++at) {
    // Bytes 10 20 30 00 become 30 20 10; the fourth byte is dropped.
    picture.rgb[at * 3] = static_cast<char>(data[at * 4 + 2]);
    picture.rgb[at * 3 + 1] = static_cast<char>(data[at * 4 + 1]);
    picture.rgb[at * 3 + 2] = static_cast<char>(data[at * 4]);
  }
  return picture;
}

}  // namespace

std::optional<Picture> screen_pixels(int x, int y, int width, int height) {
  const std::unique_ptr<xcb_connection_t, ConnectionClose> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) return std::nullopt;
  // This points into the connection's own setup data, so it may be used only while the connection
  // lives.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  // An edge that just touches the screen's passes: on a 1920 pixel wide screen, x 1900 with width
  // 20 is accepted and width 21 is not.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > screen->width_in_pixels ||
      y + height > screen->height_in_pixels)
    return std::nullopt;
  return rgb_of(connection.get(), screen->root, x, y, width, height);
}

std::optional<Picture> window_pixels(const std::string& window) {
  const std::unique_ptr<xcb_connection_t, ConnectionClose> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) return std::nullopt;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  // The id is read as decimal. Text without leading digits gives 0, which is no window, so the
  // requests below fail and the answer is nothing.
  const auto id = static_cast<xcb_window_t>(std::strtoul(window.c_str(), nullptr, 10));

  const ReplyPtr<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection.get(), xcb_get_geometry(connection.get(), id), nullptr), &std::free);
  // Geometry gives a position relative to the parent, which is often the window manager's frame.
  // Translating the window's own corner to the root gives its place on the screen instead.
  const ReplyPtr<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(connection.get(),
                                      xcb_translate_coordinates(connection.get(), id, screen->root, 0, 0), nullptr),
      &std::free);
  if (!geometry || !origin) return std::nullopt;
  const int x = origin->dst_x;
  const int y = origin->dst_y;
  const int width = geometry->width;
  const int height = geometry->height;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > screen->width_in_pixels ||
      y + height > screen->height_in_pixels)
    return std::nullopt;
  // The root window's pixels are what the screen shows, whatever is stacked above the window.
  return rgb_of(connection.get(), screen->root, x, y, width, height);
}

std::optional<Picture> drawn_pixels(const std::string& window) {
  const std::unique_ptr<xcb_connection_t, ConnectionClose> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) return std::nullopt;
  const auto id = static_cast<xcb_window_t>(std::strtoul(window.c_str(), nullptr, 10));
  const ReplyPtr<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection.get(), xcb_get_geometry(connection.get(), id), nullptr), &std::free);
  if (!geometry) return std::nullopt;
  // Coordinates are relative to the drawable, here the window itself, so the capture starts at its
  // own corner.
  return rgb_of(connection.get(), id, 0, 0, geometry->width, geometry->height);
}

bool screen_composited() {
  const std::unique_ptr<xcb_connection_t, ConnectionClose> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) return false;
  // 13 is the length of the name, which xcb does not take as null-terminated. The 0 lets the
  // server create the atom when no client has used it yet; nobody then owns the selection.
  const auto atom_cookie = xcb_intern_atom(connection.get(), 0, 13, "_NET_WM_CM_S0");
  const ReplyPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection.get(), atom_cookie, nullptr),
                                               &std::free);
  if (!atom) return false;
  const auto owner_cookie = xcb_get_selection_owner(connection.get(), atom->atom);
  const ReplyPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection.get(), owner_cookie, nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

namespace {

// What `capture` gives once it gives the same twice in a row, and not of one colour; nothing when that did not
// happen within the limit.
std::optional<Picture> settled(const std::function<std::optional<Picture>()>& capture,
                               std::chrono::milliseconds limit) {
  // The latest capture that did not end the wait; the next one is compared with it.
  std::optional<Picture> previous;
  std::optional<Picture> settled;
  wait_until(
      [&] {
        std::optional<Picture> now = capture();
        // Captures A, B, B settle at the third. A failed capture also replaces the previous one,
        // so A, nothing, A, A needs the fourth. The colour check keeps a still blank window from
        // passing as finished.
        if (now && previous && now->width == previous->width && now->height == previous->height &&
            now->rgb == previous->rgb && !one_colour(*now))
          settled = std::move(now);
        else
          previous = std::move(now);
        // Sets the least time between two compared captures; without it two could fall between the
        // same repaints and match too early.
        if (!settled) std::this_thread::sleep_for(80ms);
        return settled.has_value();
      },
      limit);
  return settled;
}

}  // namespace

std::optional<Picture> settled_picture(const std::string& window, std::chrono::milliseconds limit) {
  return settled([&] { return window_pixels(window); }, limit);
}

std::optional<Picture> settled_drawn_pixels(const std::string& window, std::chrono::milliseconds limit) {
  return settled([&] { return drawn_pixels(window); }, limit);
}

bool settled_picture_where(const std::string& window, const std::function<bool(const Picture&)>& wanted,
                           std::optional<Picture>& last, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  return wait_until(
      [&] {
        // One attempt gets 5 s at most, so a limit of 20 s leaves room for several. Each attempt
        // replaces `last`, which is therefore empty after one that did not settle.
        last = settled_picture(window, std::min<std::chrono::milliseconds>(limit, 5s));
        return last && wanted(*last);
      },
      limit);
}

bool save_picture(const Picture& picture, const std::filesystem::path& file) {
  // An error here needs no report of its own: without the folder, writing the raw file fails
  // below.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // A binary PPM is the picture's bytes behind a short header; ImageMagick turns it into the PNG.
  const auto raw = std::filesystem::path(file).replace_extension(".ppm." + std::to_string(getpid()));
  {
    // The block closes the stream, writing out its buffer, before convert reads the file. For
    // shot.png and process 42 the raw file is shot.ppm.42, so two processes saving the same
    // picture do not share it.
    std::ofstream out(raw, std::ios::binary);
    out << "P6\n" << picture.width << ' ' << picture.height << "\n255\n" << picture.rgb;
    if (!out) return false;
  }
  const bool converted = succeeds({"convert", raw.string(), file.string()});
  std::filesystem::remove(raw, ignored);
  return converted;
}

std::int64_t differing_pixels(const Picture& a, const Picture& b) {
  // The count comes from the first picture, so the order matters: 10x10 against 20x20 gives 100.
  if (a.width != b.width || a.height != b.height) return static_cast<std::int64_t>(a.width) * a.height;
  std::int64_t count = 0;
  // Equal sizes are taken to mean equally long data, three bytes a pixel in both.
  for (std::size_t at = 0; at + 2 < a.rgb.size(); at += 3) {
    for (std::size_t channel = at; channel < at + 3; ++channel) {
      // Channels are compared unsigned, as a signed char would make 127 and 128 lie 255 apart. A
      // difference of 8 passes and 9 counts; the break counts a pixel once however many channels
      // differ.
      if (std::abs(static_cast<unsigned char>(a.rgb[channel]) - static_cast<unsigned char>(b.rgb[channel])) > 8) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace tavik::test
