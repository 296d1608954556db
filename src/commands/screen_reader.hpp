#pragma once

#include <memory>

#include "agent/screen_reader.hpp"
#include "platform/capture_kit.hpp"

namespace tavik::commands {

// Reads the screen for questions through the display's capture kit: the same read `read_screen` makes.
std::shared_ptr<agent::ScreenReader> kit_screen_reader(std::shared_ptr<platform::CaptureKit> kit);

}  // namespace tavik::commands
