#include "platform/window_rules.hpp"

namespace tavik::platform {
namespace {

constexpr std::uint32_t kEveryDesktop = 0xFFFFFFFF;

bool is_tool_window(WindowType type) { return type == WindowType::Utility || type == WindowType::Toolbar; }

bool on_another_desktop(const WindowFacts& window) {
  if (!window.desktop || !window.current_desktop || *window.desktop == kEveryDesktop) return false;
  return *window.desktop != *window.current_desktop;
}

}  // namespace

bool is_readable(const WindowFacts& window, std::uint32_t own_pid) {
  if (!window.viewable && !window.iconic) return false;
  if (window.class_name.empty()) return false;
  // A panel is listed like any window, titled or not, as the task bar is.
  if (is_tool_window(window.type) && !window.titled) return false;
  if (window.pid && *window.pid == own_pid) return false;
  if (window.type == WindowType::Desktop) return false;
  if (on_another_desktop(window)) return false;
  return !window.frame.empty();
}

Rect frame_rectangle(const Rect& client, const Extents& window_manager_frame, const Extents& client_shadow) {
  const std::int64_t left = std::int64_t{window_manager_frame.left} - client_shadow.left;
  const std::int64_t top = std::int64_t{window_manager_frame.top} - client_shadow.top;
  const std::int64_t right = std::int64_t{window_manager_frame.right} - client_shadow.right;
  const std::int64_t bottom = std::int64_t{window_manager_frame.bottom} - client_shadow.bottom;
  Rect frame{.x = client.x - left,
             .y = client.y - top,
             .width = client.width + left + right,
             .height = client.height + top + bottom};
  if (frame.empty()) frame.width = frame.height = 0;
  return frame;
}

}  // namespace tavik::platform
