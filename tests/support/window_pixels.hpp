#pragma once

// A window's pixels read straight from the X server, fast enough to poll until a page stops changing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/app_session.hpp"

namespace tavik::test {

// The screen's pixels where the window is, its frame left out, as the user sees them; nothing when the
// window is not wholly on the screen or the display cannot be reached.
std::optional<Picture> window_pixels(const std::string& window);

// The window's pixels once its page has settled: two captures in a row alike and not of one colour. Nothing
// when it did not settle within the limit.
std::optional<Picture> settled_picture(const std::string& window, std::chrono::milliseconds limit);

// Writes the picture as a PNG file, its folder created; false when that failed.
bool save_picture(const Picture& picture, const std::filesystem::path& file);

}  // namespace tavik::test
