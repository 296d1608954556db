#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "logging/log.hpp"

namespace tavik::logging {

// Which events pass: a list of directives, each a target prefix with the lowest level it lets through.
// A prefix matches whole path components: "tavik" matches "tavik" and "tavik::ui", never "tavik_lib" nor
// "tavikfoo". The longest matching prefix decides; a bare level (the empty prefix) decides for every target
// that no other directive names, and with no bare level such targets log nothing.
//
// Immutable once built, so any thread may ask it without a lock; `enabled` neither locks nor allocates.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    // How many levels pass, counted from error: 0 is off, 1 error only, ... 5 everything down to trace.
    std::uint8_t passing = 0;
  };

  // A filter that lets nothing through.
  Filter() = default;
  // Later directives for the same target replace earlier ones.
  explicit Filter(std::vector<Directive> directives);

  bool enabled(log::Level level, std::string_view target) const noexcept;

 private:
  std::vector<Directive> named_;      // longest target first, so the first match is the most specific
  std::uint8_t unnamed_passing_ = 0;  // for targets no directive names
  std::uint8_t most_passing_ = 0;     // no directive lets more through: most events stop at one compare
};

// Shell libraries' messages arrive under these targets (GLib log domains, see glib_bridge.hpp); the
// screen-capture layer's under "xcb".
inline constexpr std::string_view kShellTargets[] = {"glib", "gtk", "gdk", "webkit"};
inline constexpr std::string_view kCaptureTarget = "xcb";

// Any target warn; tavik and tavik_lib info; the window shell's libraries warn; the capture layer off.
Filter default_filter();

// Reads comma-separated directives, each a level or `target=level` with the levels error, warn, info, debug,
// trace and off (any letter case; spaces around a piece or around '=' are ignored; empty pieces are skipped).
// A piece that does not read fails the whole text with an invalid_input error naming it.
Result<Filter> parse_filter(std::string_view directives);

// The filter the environment asks for through TAVIK_LOG: set and every piece reads -> those directives
// alone; set but empty -> nothing passes; unset, not valid UTF-8, or a piece that does not read -> the
// default filter, without a message.
Filter env_filter();

}  // namespace tavik::logging
