// The overlay's opacity on the real program with a compositing manager: over a white and then a black desktop,
// the desktop shows through the panel at the stored opacity, while the page itself paints the same opaque pixels
// over either. A striped desktop is pictured too. A compositing manager that stops and starts again while the
// overlay shows an answer beside the settings window changes the overlay's look at once and nothing else. The
// screenshots stay in the build folder for review.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/settings_window.hpp"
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

// Waits (bounded) until a corner of the screen that the program's windows never cover shows the colour.
bool desktop_shows(std::uint32_t rgb) {
  return wait_until(
      [&] {
        const auto corner = screen_pixels(0, 1070, 10, 10);
        const Rgb seen = corner ? pixel_at(*corner, 5, 5) : Rgb{-1, -1, -1};
        return seen.r == static_cast<int>(rgb >> 16) && seen.g == static_cast<int>((rgb >> 8) & 0xff) &&
               seen.b == static_cast<int>(rgb & 0xff);
      },
      10s);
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
    // Read as settled too: a repaint of the page may still be on its way to the window after the screen settled.
    const auto drawn = settled_drawn_pixels(overlay, 10s);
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

int brightest(const Picture& picture) {
  int most = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) most = std::max(most, pixel_at(picture, x, y).brightness());
  return most;
}

bool overlaps(const Geometry& a, const Geometry& b) {
  return std::min(a.x + a.width, b.x + b.width) > std::max(a.x, b.x) &&
         std::min(a.y + a.height, b.y + b.height) > std::max(a.y, b.y);
}

std::string described(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
         std::to_string(g.y);
}

// The overlay as the screen shows it and as it drew itself.
struct OverlayLook {
  std::string window;
  Geometry area;
  Picture shown;
  Picture drawn;
};

// The overlay once its page has settled and `holds` is true of what the screen shows and what it drew; nothing
// when that did not happen within the limit.
std::optional<OverlayLook> overlay_look_once(
    const std::function<bool(const Picture& shown, const Picture& drawn)>& holds) {
  std::optional<OverlayLook> look;
  wait_until(
      [&] {
        const std::string window = visible_overlay();
        const auto area = area_on_screen(window);
        auto shown = settled_picture(window, 5s);
        auto drawn = drawn_pixels(window);
        if (!area || !shown || !drawn || shown->width != drawn->width || shown->height != drawn->height ||
            !holds(*shown, *drawn))
          return false;
        look = OverlayLook{window, *area, std::move(*shown), std::move(*drawn)};
        return true;
      },
      20s);
  return look;
}

// The values of "composited" that the program logged as compositing changed, in order.
std::vector<std::string> compositing_changes() {
  std::vector<std::string> seen;
  std::istringstream lines(read_all(program_logs()));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("shell.compositing.changed composited=");
    if (at != std::string::npos) seen.push_back(line.substr(line.find('=', at) + 1));
  }
  return seen;
}

std::size_t times_logged(std::string_view event) {
  const std::string log = read_all(program_logs());
  std::size_t count = 0;
  for (auto at = log.find(event); at != std::string::npos; at = log.find(event, at + event.size())) ++count;
  return count;
}

bool pinned(const std::string& window) {
  const std::string state = output_of({"xprop", "-id", window, "_NET_WM_STATE"});
  return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
         state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
}

// The user's desktop effects stop and start again while the overlay shows an answer at 45 % and the settings
// window, which has the keyboard, is open beside it on its Appearance screen.
TEST(SeeThroughApplication, CompositorStartsOrStopsWhileTheOverlayShowsAnAnswer) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(170));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  std::optional<ChildProcess> compositor;
  const auto start_compositor = [&](const std::string& log) {
    compositor.emplace(std::vector<std::string>{"xcompmgr", "-n"}, (desktop.test_dir / log).string());
    return wait_until(screen_composited, 10s);
  };
  ASSERT_TRUE(start_compositor("xcompmgr-first.log")) << "the compositing manager never took the screen";
  X11TestClient client;
  ASSERT_TRUE(client.connected());
  const std::uint32_t backdrop = client.create_window(desktop_of({{0xffffff}}));
  ASSERT_NE(backdrop, 0u);
  ASSERT_TRUE(desktop_shows(0xffffff));

  Settings settings = offline_settings(5);
  settings.appearance.opacity = 0.45f;
  ASSERT_TRUE(store_program_settings(settings));
  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();

  const std::string summoned = summon_overlay(30s);
  ASSERT_FALSE(summoned.empty()) << "the overlay never showed with its page" << program_diagnostics();
  ASSERT_TRUE(wait_until([&] { return output_of({"xdotool", "getactivewindow"}) == summoned + "\n"; }, 20s));
  ASSERT_TRUE(succeeds({"xdotool", "type", "--delay", "4",
                        "Explain how a compiler turns source text into machine code, one step at a time"}));
  ASSERT_TRUE(succeeds({"xdotool", "key", "Return"}));
  ASSERT_TRUE(wait_until([] { return program_logged("agent.turn.completed"); }, 40s)) << program_diagnostics();
  const std::string settings_window = open_settings_window(30s);
  ASSERT_FALSE(settings_window.empty()) << "the settings window never showed" << program_diagnostics();
  ASSERT_TRUE(show_settings_tab(settings_window, 5));  // Appearance, with the opacity row
  const auto settings_area = area_on_screen(settings_window);
  ASSERT_TRUE(settings_area);

  // A point of the panel's header with nothing drawn on it: right of the product's name, left of its buttons.
  const auto see_through = [](const Picture& shown, const Picture& drawn) {
    return shown.width > 300 && shown.height > 15 &&
           pixel_at(shown, 300, 15).brightness() - pixel_at(drawn, 300, 15).brightness() > 60;
  };
  // The screen shows the overlay's own pixels, and its text at full brightness.
  const auto opaque = [](const Picture& shown, const Picture& drawn) {
    return differing_pixels(shown, drawn) == 0 && brightest(shown) >= 180;
  };
  const auto overlay_at = [&](const std::string& stage, const auto& holds) {
    auto look = overlay_look_once(holds);
    EXPECT_TRUE(save_screen(kArtifacts / ("compositor-" + stage + ".png"))) << stage;
    if (look) {
      EXPECT_TRUE(save_picture(look->shown, kArtifacts / ("compositor-overlay-" + stage + ".png"))) << stage;
    }
    return look;
  };
  const auto settings_picture = [&] { return settled_picture(settings_window, 10s); };

  const auto before = overlay_at("running", see_through);
  ASSERT_TRUE(before) << "the overlay was not see-through to begin with" << program_diagnostics();
  ASSERT_FALSE(overlaps(before->area, *settings_area))
      << described(before->area) << " over " << described(*settings_area);
  ASSERT_TRUE(pinned(before->window));
  const auto settings_before = settings_picture();
  ASSERT_TRUE(settings_before);
  const std::string focused = output_of({"xdotool", "getactivewindow"});
  ASSERT_EQ(focused, settings_window + "\n");

  {
    SCOPED_TRACE("the compositing manager stops");
    compositor.reset();
    ASSERT_TRUE(wait_until([] { return !screen_composited(); }, 10s));
    const auto after = overlay_at("stopped", opaque);
    ASSERT_TRUE(after) << "the overlay never showed opaque at full brightness" << program_diagnostics();
    EXPECT_EQ(described(after->area), described(before->area));
    EXPECT_FALSE(overlaps(after->area, *settings_area))
        << described(after->area) << " over " << described(*settings_area);
    EXPECT_TRUE(pinned(after->window));
    EXPECT_EQ(output_of({"xdotool", "getactivewindow"}), focused);
    // The opacity row turns off and says why.
    std::optional<Picture> now;
    EXPECT_TRUE(wait_until(
        [&] {
          now = settings_picture();
          return now && differing_pixels(*now, *settings_before) > 200;
        },
        10s))
        << "the settings window kept its opacity row on";
  }

  {
    SCOPED_TRACE("the compositing manager starts again");
    ASSERT_TRUE(start_compositor("xcompmgr-again.log"));
    const auto again = overlay_at("started-again", see_through);
    ASSERT_TRUE(again) << "the overlay never showed see-through again" << program_diagnostics();
    EXPECT_EQ(described(again->area), described(before->area));
    // The same thread as before, whole, at the same opacity over the same desktop.
    EXPECT_LE(differing_pixels(again->shown, before->shown), 20);
    EXPECT_TRUE(pinned(again->window));
    EXPECT_EQ(output_of({"xdotool", "getactivewindow"}), focused);
    std::optional<Picture> now;
    EXPECT_TRUE(wait_until(
        [&] {
          now = settings_picture();
          return now && differing_pixels(*now, *settings_before) <= 20;
        },
        10s))
        << "the settings window did not come back to its look";
  }

  EXPECT_EQ(compositing_changes(), (std::vector<std::string>{"false", "true"}));
  // The page lived through both: loaded once.
  EXPECT_EQ(times_logged("app.overlay.loaded"), 1u);
  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0);
  compositor.reset();
  client.destroy_window(backdrop);
}

}  // namespace
