#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik {

// What one read of a window or of the screen found.
struct ScreenContext {
  std::string target;                       // how the window was chosen
  std::string text;                         // the recognised text, tidied
  std::optional<std::string> app_name;      // absent for the full screen
  std::optional<std::string> window_title;  // absent for the full screen
  std::uint32_t line_count = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ScreenContext&, const ScreenContext&) = default;
};

}  // namespace tavik
