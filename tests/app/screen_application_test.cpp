// The real program asked about the window the user was working in: the question goes out with that window's
// text, read from the screen, and the transmission log shows it.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "db/settings_row.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik::test;
using ::testing::HasSubstr;

constexpr std::string_view kWindowText = "Quarterly revenue grew 12 percent";

TEST(ScreenApplication, AQuestionWithTheScreenCarriesTheTextOfTheWindowTheUserWasIn) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(150));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& test_dir = desktop.test_dir;
  const std::filesystem::path& logs = desktop.logs;
  const std::filesystem::path& database = desktop.database;

  // The offline provider answers; screen reading is on.
  tavik::Settings settings = offline_settings(0);
  settings.privacy.screen_capture_enabled = true;
  ASSERT_TRUE(store_program_settings(settings));

  // The window the user works in: large dark text on white, shown by ImageMagick's viewer.
  const std::string image = (test_dir / "report.png").string();
  ASSERT_TRUE(succeeds({"convert", "-size", "1100x220", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "44", "-fill",
                        "black", "-annotate", "+30+120", std::string(kWindowText), image}));
  Program viewer("/usr/bin/display", (test_dir / "display.out").string(), {"-title", "Quarterly report", image});
  ASSERT_TRUE(viewer.started());
  std::string report;
  ASSERT_TRUE(wait_until(
      [&] {
        report = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Quarterly report$"});
        return !report.empty();
      },
      20s))
      << "the viewer never showed its window";
  report = report.substr(0, report.find('\n'));
  ASSERT_TRUE(succeeds({"xdotool", "windowactivate", "--sync", report}));

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([&] { return read_all(logs).find("app.ready") != std::string::npos; }, 30s))
      << "no app.ready" << program_diagnostics();

  // Summoned over the report, the overlay remembers it as the window the user was in.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
  std::string overlay;
  ASSERT_TRUE(wait_until([&] { return !(overlay = visible_overlay()).empty(); }, 20s))
      << "the overlay never showed" << program_diagnostics();
  ASSERT_TRUE(wait_until([&] { return output_of({"xdotool", "getactivewindow"}) == overlay + "\n"; }, 20s));
  // The page takes keys once it has sized its window to its panel.
  const int created_height =
      static_cast<int>(tavik::shell::find_window_definition(tavik::shell::kOverlayLabel)->height);
  ASSERT_TRUE(wait_until([&] { return height_of(overlay) != created_height; }, 30s))
      << "the overlay's page never sized its window" << program_diagnostics();
  ASSERT_TRUE(succeeds({"xdotool", "type", "--delay", "20", "What changed this quarter?"}));
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+shift+Return"}));

  ASSERT_TRUE(wait_until([&] { return read_all(logs).find("agent.turn.completed") != std::string::npos; }, 60s))
      << "the turn never completed" << program_diagnostics();
  const std::string log = read_all(logs);
  EXPECT_THAT(log, HasSubstr("vision.screen.captured")) << log;
  // The whole screen, for a look at the answer over the window it was about.
  std::this_thread::sleep_for(3000ms);
  EXPECT_TRUE(save_screen(std::filesystem::path(TAVIK_ARTIFACTS_DIR) / "screen-question.png"));

  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
  auto db = tavik::db::Db::open(database);
  ASSERT_TRUE(db) << db.error().message();
  const auto sent = tavik::db::query_transmissions(**db, 10);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->size(), 1u);
  // The read window's text is the turn's context, which the log labels as such.
  EXPECT_EQ(sent->front().context_sources, (std::vector<std::string>{"question", "transcript"}));
  EXPECT_THAT(sent->front().payload_preview, HasSubstr("What changed this quarter?"));
  EXPECT_THAT(sent->front().payload_preview, HasSubstr("Quarterly revenue grew 12 percent"))
      << sent->front().payload_preview;
}

}  // namespace
