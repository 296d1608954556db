#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/result.hpp"
#include "core/screen_context.hpp"
#include "core/settings.hpp"

namespace tavik::agent {

// How a turn reads the screen. The real reader captures and recognises a window; tests put a fake in place.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  // Blocks until the target is resolved, captured and read. `last_active_title` is the title of the window
  // that was in front when the overlay was last shown. Failures are the reader's own errors (no window set,
  // no window found, capture or recognition failed or timed out).
  virtual Result<ScreenContext> read_target(const CaptureTarget& target, std::optional<std::string> last_active_title,
                                            std::stop_token stop) = 0;
};

// For a build or a machine without screen reading: every read fails with a platform error, which the turn
// starter logs and goes on without a screen block.
class UnavailableScreenReader final : public ScreenReader {
 public:
  Result<ScreenContext> read_target(const CaptureTarget&, std::optional<std::string>, std::stop_token) override {
    return fail(TavikError::platform("screen reading is not available"));
  }
};

}  // namespace tavik::agent
