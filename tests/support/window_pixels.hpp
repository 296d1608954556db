#pragma once

// A window's pixels read straight from the X server, fast enough to poll until a page stops changing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/app_session.hpp"

namespace tavik::test {

// The screen's pixels where the window is, its frame left out, as the user sees them; nothing when the
// window is not wholly on the screen or the display cannot be reached.
std::optional<Picture> window_pixels(const std::string& window);

// The screen's pixels in the rectangle, as the user sees them (what a compositing manager made of the windows);
// nothing when it is not wholly on the screen or the display cannot be reached.
std::optional<Picture> screen_pixels(int x, int y, int width, int height);

// The window's own pixels, as its program drew them, before any compositing manager blended them with what lies
// behind; nothing when the display cannot be reached or the window cannot be read.
std::optional<Picture> drawn_pixels(const std::string& window);

// Whether a compositing manager owns the screen, as toolkits decide it.
bool screen_composited();

// The window's pixels once its page has settled: two captures in a row alike and not of one colour. Nothing
// when it did not settle within the limit.
std::optional<Picture> settled_picture(const std::string& window, std::chrono::milliseconds limit);

// The window's own pixels once they have settled, as settled_picture has the screen's.
std::optional<Picture> settled_drawn_pixels(const std::string& window, std::chrono::milliseconds limit);

// Waits, up to the limit, for a settled picture of the window that is as `wanted`: a page draws what it was
// told a moment after it was told, so the first settled picture may still be the one before. `last` is the
// last settled picture, wanted or not, to keep or show.
bool settled_picture_where(const std::string& window, const std::function<bool(const Picture&)>& wanted,
                           std::optional<Picture>& last, std::chrono::milliseconds limit);

// Pixels whose colour differs by more than the few levels a repaint's smoothing (of text, of rounded corners)
// varies by from one paint to the next; pictures of different sizes differ everywhere.
std::int64_t differing_pixels(const Picture& a, const Picture& b);

// Writes the picture as a PNG file, its folder created; false when that failed.
bool save_picture(const Picture& picture, const std::filesystem::path& file);

}  // namespace tavik::test
