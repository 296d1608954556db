// The real program after real use: a question answered, the settings window opened from the overlay, all
// history deleted there, and the overlay asked again. Both windows must show what is true now, and the
// settings window must open where the overlay, always on top, covers none of it.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/settings_window.hpp"
#include "support/window_pixels.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kQuestion = "What is the capital of France?";
constexpr int kGeneral = 0;
constexpr int kData = 6;
constexpr int kTabCount = 7;
std::filesystem::path artifact(std::string_view name) { return std::filesystem::path(TAVIK_ARTIFACTS_DIR) / name; }

std::vector<db::Session> sessions_in(const std::filesystem::path& database) {
  auto db = db::Db::open(database);
  if (!db) return {};
  return db::list_sessions(**db, 10).value_or(std::vector<db::Session>{});
}

std::size_t times_logged(std::string_view event) {
  const std::string log = read_all(program_logs());
  std::size_t count = 0;
  for (auto at = log.find(event); at != std::string::npos; at = log.find(event, at + event.size())) ++count;
  return count;
}

bool press(const std::string& keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  std::istringstream names(keys);
  for (std::string name; names >> name;) argv.push_back(name);
  return succeeds(argv);
}

// From the clicked tab of the settings window's sidebar, past the tabs below it, to its screen's first control.
bool to_first_control(int tab) {
  std::string keys;
  for (int below = tab + 1; below <= kTabCount; ++below) keys += "Tab ";
  return press(keys);
}

// Waits until the overlay's height has held still for half a second of polls: its page has laid out.
int settled_height(const std::string& overlay) {
  int last = height_of(overlay);
  int unchanged = 0;
  wait_until(
      [&] {
        const int height = height_of(overlay);
        unchanged = height == last ? unchanged + 1 : 0;
        last = height;
        return unchanged >= 25;
      },
      20s);
  return last;
}

// Types the question into the focused overlay, asks it and waits for its answer to be stored.
::testing::AssertionResult ask(std::size_t answers_before) {
  if (!succeeds({"xdotool", "type", "--delay", "20", std::string(kQuestion)}) || !press("Return"))
    return ::testing::AssertionFailure() << "could not type into the overlay";
  if (!wait_until([&] { return times_logged("agent.turn.completed") > answers_before; }, 60s))
    return ::testing::AssertionFailure() << "the question was not answered" << program_diagnostics();
  return ::testing::AssertionSuccess();
}

bool overlaps(const Geometry& a, const Geometry& b) {
  return std::min(a.x + a.width, b.x + b.width) > std::max(a.x, b.x) &&
         std::min(a.y + a.height, b.y + b.height) > std::max(a.y, b.y);
}

// The viewable windows straight under the root, as decimal ids: the frames the window manager made, and the
// pop-ups (menus) that a toolkit maps there itself.
std::set<std::string> viewable_top_windows() {
  std::set<std::string> found;
  std::istringstream lines(output_of({"xwininfo", "-root", "-children"}));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("0x");
    if (at == std::string::npos) continue;
    const std::string id = std::to_string(std::strtoul(line.c_str() + at, nullptr, 16));
    if (map_state(id) == "IsViewable") found.insert(id);
  }
  return found;
}

double mean_brightness(const Picture& picture) {
  double sum = 0;
  for (const char byte : picture.rgb) sum += static_cast<unsigned char>(byte);
  return picture.rgb.empty() ? 0 : sum / static_cast<double>(picture.rgb.size());
}

TEST(HistoryApplication, TheOverlayAndTheSettingsTellTheTruthAfterDeletingAllHistory) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(240));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  ASSERT_TRUE(store_program_settings(offline_settings(5)));

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();

  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed with its page" << program_diagnostics();
  ASSERT_TRUE(wait_until([&] { return output_of({"xdotool", "getactivewindow"}) == overlay + "\n"; }, 20s));
  const int empty_height = settled_height(overlay);

  // A question and its answer, in the first session.
  ASSERT_TRUE(ask(0));
  const int answered_height = settled_height(overlay);
  ASSERT_GT(answered_height, empty_height + 100) << "the answer did not show";
  const std::vector<db::Session> before = sessions_in(desktop.database);
  ASSERT_EQ(before.size(), 1u);

  {
    SCOPED_TRACE("the settings window opens where the overlay covers none of it");
    const std::string settings = open_settings_window(30s);
    ASSERT_FALSE(settings.empty()) << "the settings window never showed" << program_diagnostics();
    const auto panel = area_on_screen(overlay);
    const auto window = area_on_screen(settings);
    ASSERT_TRUE(panel && window);
    (void)save_screen(artifact("history-settings-beside-overlay.png"));
    EXPECT_FALSE(overlaps(*panel, *window))
        << "overlay " << panel->x << "," << panel->y << " " << panel->width << "x" << panel->height << "; settings "
        << window->x << "," << window->y << " " << window->width << "x" << window->height;
    EXPECT_GE(window->x, 0);
    EXPECT_GE(window->y, 0);
    EXPECT_LE(window->x + window->width, 1920);
    EXPECT_LE(window->y + window->height, 1080);
    EXPECT_THAT(read_all(program_logs()), Not(HasSubstr("settings.position.failed")));

    SCOPED_TRACE("its drop-down lists are drawn dark, like its pages");
    ASSERT_TRUE(show_settings_tab(settings, kGeneral));
    // The screen's first control is "Default mode"; Space opens its list, a menu of the toolkit's own.
    ASSERT_TRUE(to_first_control(kGeneral));
    const std::set<std::string> shown = viewable_top_windows();
    ASSERT_TRUE(press("space"));
    std::string menu;
    EXPECT_TRUE(wait_until(
        [&] {
          for (const std::string& id : viewable_top_windows())
            if (!shown.contains(id) && area_on_screen(id) && area_on_screen(id)->height > 40) menu = id;
          return !menu.empty();
        },
        10s))
        << "no list opened";
    if (menu.empty()) (void)save_screen(artifact("history-settings-no-list.png"));
    if (!menu.empty()) {
      const auto picture = settled_picture(menu, 10s);
      ASSERT_TRUE(picture);
      EXPECT_TRUE(save_picture(*picture, artifact("history-settings-list-open.png")));
      EXPECT_LT(mean_brightness(*picture), 100) << "the list is drawn light on the dark window";
      ASSERT_TRUE(press("Escape"));
    }

    SCOPED_TRACE("Delete all history, in two steps");
    ASSERT_TRUE(show_settings_tab(settings, kData));
    ASSERT_TRUE(to_first_control(kData));
    ASSERT_TRUE(press("space"));
    ASSERT_TRUE(settled_picture(settings, 10s));
    ASSERT_TRUE(press("shift+Tab space"));
    ASSERT_TRUE(wait_until([] { return program_logged("data.history.cleared"); }, 10s)) << program_diagnostics();
    for (const auto table : kHistoryTables) EXPECT_EQ(rows_in(desktop.database, table), 0) << table;

    // The overlay lets go of the deleted thread: the panel shrinks back to its empty size.
    EXPECT_TRUE(wait_until([&] { return height_of(overlay) <= empty_height + 2; }, 20s))
        << "the overlay still shows the deleted thread: " << height_of(overlay) << " px high, " << empty_height
        << " when empty";
    EXPECT_TRUE(save_screenshot(overlay, artifact("history-overlay-emptied.png")));
    // The settings window says so and shows the emptied figures.
    const auto told = settled_picture(settings, 10s);
    ASSERT_TRUE(told);
    EXPECT_TRUE(save_picture(*told, artifact("history-settings-deleted.png")));
  }

  // Asked again in the overlay, the question is answered in a new session, with no earlier turn in context.
  const auto panel = area_on_screen(overlay);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(click_in(overlay, panel->width / 2, 55));
  ASSERT_TRUE(wait_until(
      [&] {
        return output_of({"xdotool", "getactivewindow"}) == overlay + "\n";
      },
      20s))
      << "the overlay did not take the focus back";
  ASSERT_TRUE(ask(1));
  // One turn on screen again, as after the first question: the deleted one did not come back.
  const int again_height = settled_height(overlay);
  EXPECT_NEAR(again_height, answered_height, 4);
  EXPECT_TRUE(save_screenshot(overlay, artifact("history-overlay-asked-again.png")));

  const std::string log = read_all(program_logs());
  EXPECT_THAT(log, Not(HasSubstr("agent.turn.failed")));
  EXPECT_THAT(log, Not(HasSubstr("Not found")));
  const std::vector<db::Session> after = sessions_in(desktop.database);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front().id, before.front().id);
  auto db = db::Db::open(desktop.database);
  ASSERT_TRUE(db);
  const auto messages = db::session_messages(**db, after.front().id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(messages->front().content, kQuestion);
  EXPECT_THAT(messages->back().content, HasSubstr("Conversation turns in context: 1\n"));

  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
  EXPECT_TRUE(wait_until(only_the_display_left, 10s)) << "the web processes outlived the program";
}

}  // namespace
