// The overlay's text caret on the real program: it blinks after typing, comes to rest shown once the desktop's
// blink timeout passes without input, and blinks again when typed into again. The desktop's settings (a quick blink,
// a one-second timeout) come from the session's GTK settings file.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/window_pixels.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::test;

constexpr auto kBlink = 300ms;  // a whole blink, shown and hidden, as the settings file says

// The prompt's row of the overlay: the field, its caret and what was typed, left of the hint beside it.
std::optional<Picture> prompt_row(const std::string& overlay) {
  const auto area = area_on_screen(overlay);
  if (!area) return std::nullopt;
  return screen_pixels(area->x + 30, area->y + 34, 200, 24);
}

std::int64_t brightness(const Picture& picture) {
  std::int64_t sum = 0;
  for (const char byte : picture.rgb) sum += static_cast<unsigned char>(byte);
  return sum;
}

// Watches the row for three whole blinks: whether it stayed the same throughout, and its brightest look.
struct Watched {
  bool still = true;
  Picture brightest;
};
std::optional<Watched> watch(const std::string& overlay) {
  auto first = prompt_row(overlay);
  if (!first) return std::nullopt;
  Watched watched{true, *first};
  const auto until = std::chrono::steady_clock::now() + 3 * kBlink;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kBlink / 10);
    const auto now = prompt_row(overlay);
    if (!now) return std::nullopt;
    if (now->rgb != first->rgb) watched.still = false;
    if (brightness(*now) > brightness(watched.brightest)) watched.brightest = *now;
  }
  return watched;
}

TEST(CaretApplication, TheCaretRestsShownAfterTheBlinkTimeoutAndBlinksAgainOnInput) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(120));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  std::filesystem::create_directories(std::filesystem::path(config) / "gtk-3.0");
  std::ofstream(std::filesystem::path(config) / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-cursor-blink=true\ngtk-cursor-blink-time=" << kBlink.count()
      << "\ngtk-cursor-blink-timeout=1\n";
  ASSERT_TRUE(store_program_settings(offline_settings()));
  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();
  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed with its page" << program_diagnostics();
  ASSERT_TRUE(wait_until([&] { return output_of({"xdotool", "getactivewindow"}) == overlay + "\n"; }, 10s));

  // The placeholder goes once something is typed; what is typed next only adds ink, so no look of the row
  // from before a key is brighter than the looks after it.
  const auto placeholder_gone = [&] {
    const auto row = prompt_row(overlay);
    if (!row) return false;
    for (int y = 0; y < row->height; ++y)
      for (int x = 60; x < row->width; ++x)
        if (static_cast<unsigned char>(row->rgb[(static_cast<std::size_t>(y) * row->width + x) * 3]) > 100)
          return false;
    return true;
  };
  ASSERT_TRUE(succeeds({"xdotool", "key", "x"}));
  ASSERT_TRUE(wait_until(placeholder_gone, 10s)) << "what was typed never showed";
  for (const char* key : {"y", "z"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(succeeds({"xdotool", "key", key}));
    std::optional<Picture> caret_shown;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto watched = watch(overlay);
          if (!watched || watched->still) return false;
          caret_shown = watched->brightest;
          return true;
        },
        5s))
        << "the caret does not blink after input";
    // At rest the caret shows: the row stays as it looked in the blink's shown half. A caret that rests hidden stays
    // so and the wait runs out; a blink that a busy machine only held up for a moment is waited out.
    std::optional<Watched> rested;
    ASSERT_TRUE(wait_until(
        [&] {
          rested = watch(overlay);
          return rested && rested->still && rested->brightest.rgb == caret_shown->rgb;
        },
        15s))
        << "the caret never came to rest shown: "
        << (rested ? std::to_string(brightness(rested->brightest)) : std::string("no picture")) << " last seen, "
        << brightness(*caret_shown) << " shown while blinking";
    (void)save_screenshot(overlay,
                          std::filesystem::path(TAVIK_ARTIFACTS_DIR) / ("caret-rested-" + std::string(key) + ".png"));
  }
  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0);
}

}  // namespace
