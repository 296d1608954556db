/*
 * Holds the parts of the shell that need no window system: the search for the monitor under a
 * point, the opacity check and the shared error values. The monitor search for the pointer builds
 * on the virtual cursor and monitor queries, so it works with whichever shell implements them.
 * Nothing here keeps state.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>

namespace tavik::shell {

std::optional<Monitor> monitor_containing(std::span<const Monitor> monitors, PointerPosition point) {
  for (const auto& monitor : monitors) {
    // Edges as 32-bit sums, the comparison in doubles.
    const auto right = static_cast<std::int32_t>(static_cast<std::uint32_t>(monitor.position.x) + monitor.size.width);
    // Unsigned addition lets negative positions work: y = -1080 with height 1080 wraps round to a
    // bottom edge of 0, which the monitor itself excludes.
    const auto bottom = static_cast<std::int32_t>(static_cast<std::uint32_t>(monitor.position.y) + monitor.size.height);
    if (static_cast<double>(monitor.position.x) <= point.x && point.x < static_cast<double>(right) &&
        static_cast<double>(monitor.position.y) <= point.y && point.y < static_cast<double>(bottom)) {
      return monitor;
    }
  }
  return std::nullopt;
}

Result<std::optional<Monitor>> Shell::monitor_under_pointer() {
  const auto pointer = TAVIK_TRY(cursor_position());
  const auto all = TAVIK_TRY(monitors());
  return monitor_containing(all, pointer);
}

TavikError missing_window_error(std::string_view label) {
  return TavikError::platform(fmt::format("no window is labelled \"{}\"", label));
}

Result<void> check_opacity(double opacity) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused.
  if (!(opacity >= 0 && opacity <= 1)) return fail(TavikError::platform(fmt::format("{} is not an opacity", opacity)));
  return {};
}

TavikError refused_url_error() {
  return TavikError::invalid_input("Only web, mail and telephone addresses can be opened.");
}

}  // namespace tavik::shell
