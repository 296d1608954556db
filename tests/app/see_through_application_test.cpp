// The overlay's opacity on the real program with a compositing manager: over a white and then a black desktop,
// the desktop shows through the panel at the stored opacity, while the page itself paints the same opaque pixels
// over either. A striped desktop is pictured too. The screenshots stay in the build folder for review.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/window_pixels.hpp"
#include "support/x11_session.hpp"
#include "support/x11_test_window.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::test;

const std::filesystem::path kArtifacts = TAVIK_ARTIFACTS_DIR;

struct Rgb {
  int r = 0, g = 0, b = 0;
  int brightness() const { return (r + g + b) / 3; }
};

Rgb pixel_at(const Picture& picture, int x, int y) {
  const auto at = (static_cast<std::size_t>(y) * picture.width + x) * 3;
  return {static_cast<unsigned char>(picture.rgb[at]), static_cast<unsigned char>(picture.rgb[at + 1]),
          static_cast<unsigned char>(picture.rgb[at + 2])};
}

// A desktop window under everything, filling the screen with the tile.
TestWindow desktop_of(std::vector<std::vector<std::uint32_t>> tile) {
  return TestWindow{.titles = {.net_wm_name = "Backdrop"},
                    .type = "_NET_WM_WINDOW_TYPE_DESKTOP",
                    .x = 0,
                    .y = 0,
                    .width = 1920,
                    .height = 1080,
                    .tile = std::move(tile)};
}

TEST(SeeThroughApplication, TheDesktopShowsThroughThePanelAtItsOpacity) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(150));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  ChildProcess compositor({"xcompmgr", "-n"}, (desktop.test_dir / "xcompmgr.log").string());
  ASSERT_TRUE(wait_until(screen_composited, 10s)) << "the compositing manager never took the screen";
  X11TestClient client;
  ASSERT_TRUE(client.connected());

  Settings settings = offline_settings();
  settings.appearance.opacity = 0.45f;
  ASSERT_TRUE(store_program_settings(settings));
  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();

  // A corner of the screen that the overlay never covers shows the desktop once it is up.
  const auto desktop_shows = [](std::uint32_t rgb) {
    return wait_until(
        [&] {
          const auto corner = screen_pixels(0, 1070, 10, 10);
          const Rgb seen = corner ? pixel_at(*corner, 5, 5) : Rgb{-1, -1, -1};
          return seen.r == static_cast<int>(rgb >> 16) && seen.g == static_cast<int>((rgb >> 8) & 0xff) &&
                 seen.b == static_cast<int>(rgb & 0xff);
        },
        10s);
  };
  std::uint32_t backdrop = client.create_window(desktop_of({{0xffffff}}));
  ASSERT_NE(backdrop, 0u);
  ASSERT_TRUE(desktop_shows(0xffffff));

  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed with its page" << program_diagnostics();
  // A point of the panel's header with nothing drawn on it: right of the product's name, left of its buttons.
  const int x = 300;
  const int y = 15;

  struct Seen {
    Rgb on_screen;
    Rgb drawn;
  };
  const auto look = [&](const std::string& name) -> std::optional<Seen> {
    const auto shown = settled_picture(overlay, 10s);
    const auto drawn = drawn_pixels(overlay);
    if (!shown || !drawn || shown->width <= x || drawn->width <= x) return std::nullopt;
    EXPECT_TRUE(save_screenshot(overlay, kArtifacts / ("see-through-" + name + ".png"))) << name;
    return Seen{pixel_at(*shown, x, y), pixel_at(*drawn, x, y)};
  };
  const auto over_white = look("white");
  ASSERT_TRUE(over_white);

  client.destroy_window(backdrop);
  backdrop = client.create_window(desktop_of({{0x000000}}));
  ASSERT_NE(backdrop, 0u);
  ASSERT_TRUE(desktop_shows(0x000000));
  const auto over_black = look("black");
  ASSERT_TRUE(over_black);

  // At 45 % the desktop gives more than half of each pixel: white lifts the panel far above black.
  EXPECT_GT(over_white->on_screen.brightness() - over_black->on_screen.brightness(), 100)
      << "over white " << over_white->on_screen.brightness() << ", over black " << over_black->on_screen.brightness();
  // The page painted the same opaque pixel over both; the compositing manager did the blending.
  EXPECT_EQ(over_white->drawn.brightness(), over_black->drawn.brightness());
  EXPECT_LT(over_white->drawn.brightness(), over_white->on_screen.brightness());

  // Stripes behind the panel, for the eye: they show through it in the picture.
  client.destroy_window(backdrop);
  std::vector<std::uint32_t> stripes(64, 0xf2c14e);
  for (std::size_t i = 32; i < stripes.size(); ++i) stripes[i] = 0x2d7dd2;
  backdrop = client.create_window(desktop_of({stripes}));
  ASSERT_NE(backdrop, 0u);
  ASSERT_TRUE(desktop_shows(0xf2c14e));
  EXPECT_TRUE(look("stripes"));
  EXPECT_TRUE(save_screen(kArtifacts / "see-through-desktop.png"));

  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0);
  client.destroy_window(backdrop);
}

}  // namespace
