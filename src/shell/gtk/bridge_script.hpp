#pragma once

#include <string>
#include <string_view>

namespace tavik::shell::gtk {

// The name pages post bridge messages to: window.webkit.messageHandlers.<name>.
inline constexpr const char* kBridgeHandlerName = "tavik";

// The user script that defines `window.__TAVIK__` for one window before any page script runs. The token is
// kept inside the script's closure and sent with every message, so a frame that posts to the message
// handler directly (it has no bridge) is refused.
std::string bridge_script(std::string_view window_label, std::string_view token);

// The body that delivers events to the page's listeners, in order, each as its own event; it receives the
// arguments EventBatch::start makes: `count`, `names` and `payloads` (JSON text) keyed by position, or instead
// of `payloads`, the address of a `parcel` that holds them one after another, with their `sizes` in bytes.
std::string_view event_delivery_script();

}  // namespace tavik::shell::gtk
