// The real program's capture self-test, run from the settings window's Privacy screen: on X11 nothing keeps
// the overlay out of a capture, so the marker shows and covers about the overlay's share of the screen.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/settings_window.hpp"
#include "support/window_pixels.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik::test;

void screenshot(const std::string& name) { (void)save_screen(std::filesystem::path(TAVIK_ARTIFACTS_DIR) / name); }

TEST(ProtectionApplication, TestNowReportsTheOverlayVisibleWithAboutItsShareOfTheScreen) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(150));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& logs = desktop.logs;
  ASSERT_TRUE(store_program_settings(offline_settings()));

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();

  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed with its page" << program_diagnostics();

  const std::string settings = open_settings_window(20s);
  ASSERT_FALSE(settings.empty()) << "the settings window never showed" << program_diagnostics();
  ASSERT_TRUE(show_settings_tab(settings, 3));  // Privacy
  // From the Privacy tab, past the three tabs below it and the six source switches (the switch for hiding the
  // overlay is disabled on X11 and takes no focus), to "Test now", which the focus scrolls into view. The page
  // takes the keys in order, however busy the machine, where a click would have to wait for a scroll to end.
  ASSERT_TRUE(succeeds({"xdotool", "key", "--delay", "60", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab",
                        "Tab", "Tab", "space"}));

  std::string tested;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = read_all(logs);
        const auto at = log.find("platform.protection.tested");
        if (at == std::string::npos) return false;
        tested = log.substr(at, log.find('\n', at) - at);
        return true;
      },
      20s))
      << "the test never ran" << program_diagnostics();
  EXPECT_THAT(tested, ::testing::HasSubstr("protected=false"));
  EXPECT_THAT(tested, ::testing::HasSubstr("conclusive=true"));
  std::smatch ratio_field;
  ASSERT_TRUE(std::regex_search(tested, ratio_field, std::regex(R"(marker_ratio=([0-9.eE+-]+))"))) << tested;
  const double ratio = std::stod(ratio_field[1].str());
  const auto area = geometry_of(overlay);
  ASSERT_TRUE(area);
  const double share = static_cast<double>(area->width) * area->height / (1920.0 * 1080.0);
  EXPECT_NEAR(ratio, share, share * 0.1) << "overlay " << area->width << "x" << area->height << program_diagnostics();

  // The verdict on the Privacy screen, a banner in the danger colour below the button, scrolled into view; and
  // the overlay back to its panel, no pixel of the marker's colour left where it covers the settings window.
  ASSERT_TRUE(succeeds(
      {"xdotool", "mousemove", "--window", settings, "700", "500", "click", "--repeat", "5", "--delay", "50", "5"}));
  const auto verdict_shown = [](const Picture& picture) {
    std::int64_t danger = 0;
    std::int64_t marker = 0;
    for (std::size_t at = 0; at + 2 < picture.rgb.size(); at += 3) {
      const int r = static_cast<unsigned char>(picture.rgb[at]);
      const int g = static_cast<unsigned char>(picture.rgb[at + 1]);
      const int b = static_cast<unsigned char>(picture.rgb[at + 2]);
      danger += r > 160 && r - g > 60 && r - b > 60;
      marker += (255 - r) + g + (255 - b) < 61;
    }
    return danger > 300 && marker == 0;
  };
  std::optional<Picture> shown;
  EXPECT_TRUE(settled_picture_where(settings, verdict_shown, shown, 10s)) << "the verdict never showed";
  screenshot("protection-test.png");
  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
}

}  // namespace
