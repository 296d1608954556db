// The real program on a private X server with a window manager, a session bus of its own and a home in a
// temporary folder: it starts, answers its global hotkeys with the overlay, and leaves cleanly on SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/app_session.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik::test;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Application, StartsAnswersItsHotkeysWithTheOverlayAndExitsCleanlyOnSigterm) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session(std::chrono::seconds(90));
  // The program's web processes are handed to this process when it ends, so the test sees them go.
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& test_dir = desktop.test_dir;
  const std::filesystem::path& logs = desktop.logs;
  const std::filesystem::path data = program_data();

  Program tavik(TAVIK_BINARY, (test_dir / "tavik.out").string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([&] { return read_all(logs).find("app.ready") != std::string::npos; }, 30s))
      << "no app.ready; log:\n"
      << read_all(logs) << "\noutput:\n"
      << read_all(test_dir / "tavik.out");
  EXPECT_TRUE(std::filesystem::exists(data / "tavik.db"));
  const std::string started_log = read_all(logs);
  EXPECT_THAT(started_log, HasSubstr("INFO tavik_lib: app.starting version=0.1.0 platform=linux"));
  // The session bus has no notification-area host: start-up says so and goes on.
  EXPECT_LT(started_log.find("startup.tray.failed"), started_log.find("app.ready"));
  EXPECT_EQ(visible_overlay(), "") << "both windows start hidden";
  // The terminal it was started from says it runs, how to summon it, and how to quit it without a tray.
  EXPECT_TRUE(
      wait_until([&] { return read_all(test_dir / "tavik.out").find("quit with Ctrl+C") != std::string::npos; }, 10s));
  // The overlay's page says when it has loaded and answers: from then on a summon shows a working overlay.
  constexpr std::string_view kOverlayLoaded = "INFO tavik_lib: app.overlay.loaded\n";
  ASSERT_TRUE(wait_until([&] { return read_all(logs).find(kOverlayLoaded) != std::string::npos; }, 30s))
      << "no app.overlay.loaded; log:\n"
      << read_all(logs);
  const std::string said = read_all(test_dir / "tavik.out");
  EXPECT_THAT(said, HasSubstr("Tavik is running. Press Ctrl+Space to show or hide the overlay.\n"));
  EXPECT_THAT(said, HasSubstr("No notification area is running on this desktop, so there is no tray icon"));

  // The toggle hotkey summons the overlay: above the others and off the taskbar.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
  std::string overlay;
  ASSERT_TRUE(wait_until([&] { return !(overlay = visible_overlay()).empty(); }, 10s))
      << "the overlay never showed; windows:\n"
      << output_of({"xwininfo", "-root", "-tree"}) << "\nlog:\n"
      << read_all(logs) << "\noutput:\n"
      << read_all(test_dir / "tavik.out");
  EXPECT_EQ(map_state(overlay), "IsViewable");
  const std::string state = output_of({"xprop", "-id", overlay, "_NET_WM_STATE"});
  EXPECT_THAT(state, HasSubstr("_NET_WM_STATE_ABOVE"));
  EXPECT_THAT(state, HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
  // Centred across the 1920-pixel screen under the pointer, a fifth of the way down.
  EXPECT_THAT(output_of({"xwininfo", "-id", overlay}), HasSubstr("Absolute upper-left X:  650\n"));

  // A double click on the drag region (the header) moves nothing and maximises nothing. (The page sizes the
  // window to its panel meanwhile, so the place is compared, not the size.)
  const auto position = [&] {
    const std::string geometry = output_of({"xdotool", "getwindowgeometry", overlay});
    return geometry.substr(0, geometry.find("Geometry:"));
  };
  const std::string placed = position();
  ASSERT_TRUE(succeeds(
      {"xdotool", "mousemove", "--window", overlay, "200", "12", "click", "--repeat", "2", "--delay", "80", "1"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(output_of({"xprop", "-id", overlay, "_NET_WM_STATE"}), Not(HasSubstr("MAXIMIZED")));
  EXPECT_EQ(position(), placed);

  // Pressed again, it hides.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
  ASSERT_TRUE(wait_until([&] { return map_state(overlay) == "IsUnMapped"; }, 10s)) << "the overlay stayed";

  // The emergency stop reaches the program while the overlay is hidden.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+alt+k"}));
  EXPECT_TRUE(wait_until([&] { return read_all(logs).find("privacy.kill_switch.engaged") != std::string::npos; }, 10s));
  EXPECT_EQ(map_state(overlay), "IsUnMapped");

  // SIGTERM, as a session logout sends, takes the clean way out.
  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << read_all(test_dir / "tavik.out");
  const std::string log = read_all(logs);
  EXPECT_THAT(log, HasSubstr("INFO tavik_lib: app.exit\n"));
  EXPECT_THAT(last_line(log), HasSubstr("app.exit")) << log;
  EXPECT_EQ(log.find(kOverlayLoaded), log.rfind(kOverlayLoaded)) << "summoning and hiding load nothing again";
  EXPECT_TRUE(wait_until(only_the_display_left, 10s)) << "the web processes outlived the program";
}

}  // namespace
