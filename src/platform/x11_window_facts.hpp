#pragma once

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_rules.hpp"
#include "platform/x11_connection.hpp"

// What the X server and the window manager say about a window, asked for many windows in one round trip.
namespace tavik::platform::x11 {

// Whatever size a window list, a type list or a state list has, this many entries are read at most.
inline constexpr std::uint32_t kListReadUnits = 16'384;

// What to ask about a window; the rest is left unasked.
enum WindowPart : unsigned {
  kAttributes = 1u << 0,
  kGeometry = 1u << 1,
  kClass = 1u << 2,
  kType = 1u << 3,
  kState = 1u << 4,
  kDesktop = 1u << 5,
  kExtents = 1u << 6,
  kTitle = 1u << 7,
  kPid = 1u << 8,
  kPosition = 1u << 9,
};

// The requests made about one window; each asked one is answered by take_answers() and only there.
struct WindowQuery {
  xcb_window_t window = XCB_NONE;
  unsigned parts = 0;
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t position{};
  xcb_get_property_cookie_t wm_class{}, type{}, wm_state{}, net_wm_state{}, desktop{}, frame_extents{},
      shadow_extents{}, net_wm_pid{};
  Connection::TitleCookies title{};
  std::optional<xcb_res_query_client_ids_cookie_t> client_ids;
};

// What the answers said.
struct WindowAnswer {
  bool exists = true;
  WindowFacts facts;
  std::string title;
  Rect client;  // in root coordinates when kPosition was asked
  Extents frame_extents;
  Extents shadow_extents;
};

// Sends the requests for `parts` of `window`; nothing waits.
WindowQuery ask_about(Connection& connection, xcb_window_t window, unsigned parts);
// Takes every answer to `query`; call after the connection's await_answers.
WindowAnswer take_answers(Connection& connection, const WindowQuery& query);

// The 32-bit values of a property (none when it holds other data).
std::vector<std::uint32_t> cardinals(const Property& property);
std::optional<std::uint32_t> first_cardinal(const Property& property);

}  // namespace tavik::platform::x11
