#include "platform/x11_window_facts.hpp"

#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/window_title.hpp"

namespace tavik::platform::x11 {
namespace {

constexpr std::uint32_t kClassReadUnits = 256;
constexpr std::uint32_t kWmStateIconic = 3;

// The class half of WM_CLASS ("instance\0class\0"), which names the application.
std::string class_name_of(const Property& property) {
  if (property.format != 8 || property.type != XCB_ATOM_STRING) return {};
  const std::string_view bytes = property.bytes;
  const auto end_of_instance = bytes.find('\0');
  if (end_of_instance == std::string_view::npos) return {};
  return decode_window_title(bytes.substr(end_of_instance + 1), TitleEncoding::Latin1);
}

Extents extents_of(const Property& property) {
  const auto values = cardinals(property);
  if (values.size() < 4) return {};
  return {.left = values[0], .right = values[1], .top = values[2], .bottom = values[3]};
}

WindowType type_of(const Property& property, xcb_ewmh_connection_t& ewmh) {
  for (const std::uint32_t atom : cardinals(property)) {
    if (atom == ewmh._NET_WM_WINDOW_TYPE_NORMAL || atom == ewmh._NET_WM_WINDOW_TYPE_DIALOG) return WindowType::Normal;
    if (atom == ewmh._NET_WM_WINDOW_TYPE_UTILITY) return WindowType::Utility;
    if (atom == ewmh._NET_WM_WINDOW_TYPE_TOOLBAR) return WindowType::Toolbar;
    if (atom == ewmh._NET_WM_WINDOW_TYPE_DOCK) return WindowType::Dock;
    if (atom == ewmh._NET_WM_WINDOW_TYPE_DESKTOP) return WindowType::Desktop;
  }
  return WindowType::Normal;
}

std::optional<std::uint32_t> pid_from_server(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
  const Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(c, cookie, nullptr));
  if (!reply) return std::nullopt;
  for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
    if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(ids.data) >= 1) {
      return *xcb_res_client_id_value_value(ids.data);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> cardinals(const Property& property) {
  std::vector<std::uint32_t> values;
  if (property.format != 32 || property.bytes.size() < 4) return values;
  values.resize(property.bytes.size() / 4);
  std::memcpy(values.data(), property.bytes.data(), values.size() * 4);
  return values;
}

std::optional<std::uint32_t> first_cardinal(const Property& property) {
  const auto values = cardinals(property);
  if (values.empty()) return std::nullopt;
  return values.front();
}

WindowQuery ask_about(Connection& connection, xcb_window_t window, unsigned parts) {
  xcb_connection_t* c = connection.get();
  xcb_ewmh_connection_t& ewmh = connection.ewmh();
  WindowQuery asked{.window = window, .parts = parts};
  if (parts & kAttributes) asked.attributes = xcb_get_window_attributes(c, window);
  if (parts & (kGeometry | kPosition)) asked.geometry = xcb_get_geometry(c, window);
  if (parts & kPosition) asked.position = xcb_translate_coordinates(c, window, connection.root(), 0, 0);
  if (parts & kClass) asked.wm_class = connection.ask_property(window, XCB_ATOM_WM_CLASS, kClassReadUnits);
  if (parts & kType) asked.type = connection.ask_property(window, ewmh._NET_WM_WINDOW_TYPE, kListReadUnits);
  if (parts & kState) {
    asked.wm_state = connection.ask_property(window, connection.atoms().wm_state, 2);
    asked.net_wm_state = connection.ask_property(window, ewmh._NET_WM_STATE, kListReadUnits);
  }
  if (parts & kDesktop) asked.desktop = connection.ask_property(window, ewmh._NET_WM_DESKTOP, 1);
  if (parts & kExtents) {
    asked.frame_extents = connection.ask_property(window, ewmh._NET_FRAME_EXTENTS, 4);
    asked.shadow_extents = connection.ask_property(window, connection.atoms().gtk_frame_extents, 4);
  }
  if (parts & kTitle) asked.title = connection.ask_title(window);
  if (parts & kPid) {
    asked.net_wm_pid = connection.ask_property(window, ewmh._NET_WM_PID, 1);
    const xcb_query_extension_reply_t* resource = xcb_get_extension_data(c, &xcb_res_id);
    if (resource != nullptr && resource->present) {
      xcb_res_client_id_spec_t client_of_window{.client = window, .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      asked.client_ids = xcb_res_query_client_ids(c, 1, &client_of_window);
    }
  }
  return asked;
}

WindowAnswer take_answers(Connection& connection, const WindowQuery& asked) {
  xcb_connection_t* c = connection.get();
  xcb_ewmh_connection_t& ewmh = connection.ewmh();
  WindowAnswer answered;
  const auto property = [&](xcb_get_property_cookie_t cookie) {
    Property taken = connection.take_property(cookie);
    answered.exists = answered.exists && taken.window_exists;
    return taken;
  };
  if (asked.parts & kAttributes) {
    const Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(c, asked.attributes, nullptr));
    if (!reply) answered.exists = false;
    answered.facts.viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  if (asked.parts & (kGeometry | kPosition)) {
    const Reply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(c, asked.geometry, nullptr));
    if (!reply) answered.exists = false;
    if (reply) answered.client = {.x = reply->x, .y = reply->y, .width = reply->width, .height = reply->height};
  }
  if (asked.parts & kPosition) {
    const Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(c, asked.position, nullptr));
    if (!reply) answered.exists = false;
    if (reply) {
      answered.client.x = reply->dst_x;
      answered.client.y = reply->dst_y;
    }
  }
  if (asked.parts & kClass) answered.facts.class_name = class_name_of(property(asked.wm_class));
  if (asked.parts & kType) answered.facts.type = type_of(property(asked.type), ewmh);
  if (asked.parts & kState) {
    const auto wm_state = first_cardinal(property(asked.wm_state));
    const auto net_wm_state = cardinals(property(asked.net_wm_state));
    answered.facts.iconic = (wm_state && *wm_state == kWmStateIconic) ||
                            std::ranges::find(net_wm_state, ewmh._NET_WM_STATE_HIDDEN) != net_wm_state.end();
  }
  if (asked.parts & kDesktop) answered.facts.desktop = first_cardinal(property(asked.desktop));
  if (asked.parts & kExtents) {
    answered.frame_extents = extents_of(property(asked.frame_extents));
    answered.shadow_extents = extents_of(property(asked.shadow_extents));
  }
  if (asked.parts & kTitle) {
    std::optional<std::string> title = connection.take_title(asked.title);
    if (!title) answered.exists = false;
    answered.title = title.value_or("");
    answered.facts.titled = !answered.title.empty();
  }
  if (asked.parts & kPid) {
    // The server knows the process of every local client; _NET_WM_PID is what the client says of itself.
    const auto declared = first_cardinal(property(asked.net_wm_pid));
    const auto known = asked.client_ids ? pid_from_server(c, *asked.client_ids) : std::nullopt;
    answered.facts.pid = known ? known : declared;
    if (answered.facts.pid == 0u) answered.facts.pid.reset();
  }
  answered.facts.frame = frame_rectangle(answered.client, answered.frame_extents, answered.shadow_extents);
  return answered;
}

}  // namespace tavik::platform::x11
