// The real program asked a question through its overlay: typed into the summoned window, answered by the
// offline provider while the answer streams on screen, and kept in the conversation history on disk.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chat.hpp"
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
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kQuestion = "What is the capital of France?";

TEST(AskApplication, TypedQuestionStreamsItsAnswerInTheOverlayAndIsKeptInHistory) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(150));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& logs = desktop.logs;
  const std::filesystem::path& database = desktop.database;
  std::error_code ignored;
  for (const char* name : {"overlay-streaming.png", "overlay-answered.png"})
    std::filesystem::remove(std::filesystem::path(TAVIK_ARTIFACTS_DIR) / name, ignored);

  // The offline provider, slowed down enough for the answer to be seen arriving piece by piece.
  ASSERT_TRUE(store_program_settings(offline_settings(40)));

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([&] { return read_all(logs).find("app.ready") != std::string::npos; }, 30s))
      << "no app.ready" << program_diagnostics();

  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
  std::string overlay;
  ASSERT_TRUE(wait_until([&] { return !(overlay = visible_overlay()).empty(); }, 20s))
      << "the overlay never showed" << program_diagnostics();
  // Summoned, it has the keyboard: what is typed now goes to its prompt.
  const auto focused = [&] { return output_of({"xdotool", "getactivewindow"}) == overlay + "\n"; };
  ASSERT_TRUE(wait_until(focused, 20s)) << "the overlay never got the focus; active: "
                                        << output_of({"xdotool", "getactivewindow"});
  // Once its page runs, the overlay fits the window to its panel, so keys no longer reach an empty view.
  const int created_height =
      static_cast<int>(tavik::shell::find_window_definition(tavik::shell::kOverlayLabel)->height);
  ASSERT_TRUE(wait_until([&] { return height_of(overlay) != created_height; }, 30s))
      << "the overlay's page never sized its window" << program_diagnostics();

  ASSERT_TRUE(succeeds({"xdotool", "type", "--delay", "20", std::string(kQuestion)}));
  const int asked_height = height_of(overlay);
  ASSERT_TRUE(succeeds({"xdotool", "key", "Return"}));

  // The overlay grows with its content: once for the question's turn, perhaps once more for the line naming
  // the model, and then with each line of the answer. A third growth is therefore the answer on screen,
  // still arriving; a turn that ended first (a loaded machine may draw several steps at once) stops the wait
  // as well, and the screenshot then shows the finished answer.
  const auto turn_ended = [&] {
    const std::string log = read_all(logs);
    return log.find("agent.turn.completed") != std::string::npos || log.find("agent.turn.failed") != std::string::npos;
  };
  int tallest = asked_height;
  int growths = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (const int height = height_of(overlay); height > tallest) {
          tallest = height;
          ++growths;
        }
        return growths >= 3 || turn_ended();
      },
      60s))
      << "the answer never showed; the overlay grew " << growths << " times" << program_diagnostics();
  EXPECT_TRUE(save_screenshot(overlay, std::filesystem::path(TAVIK_ARTIFACTS_DIR) / "overlay-streaming.png"));
  if (turn_ended()) std::printf("note: the turn had ended when overlay-streaming.png was taken\n");

  ASSERT_TRUE(wait_until(turn_ended, 60s)) << "the turn never ended" << program_diagnostics();
  const std::string answered_log = read_all(logs);
  EXPECT_THAT(answered_log, HasSubstr("agent.turn.completed provider=Mock model=tavik-mock-1"));
  EXPECT_THAT(answered_log, Not(HasSubstr("agent.turn.failed")));
  // The closing update reaches the page just after the log line; the review picture waits for the overlay
  // to stop changing size.
  int last_height = height_of(overlay);
  int unchanged = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const int height = height_of(overlay);
        unchanged = height == last_height ? unchanged + 1 : 0;
        last_height = height;
        return unchanged >= 25;
      },
      20s));
  EXPECT_TRUE(save_screenshot(overlay, std::filesystem::path(TAVIK_ARTIFACTS_DIR) / "overlay-answered.png"));

  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
  const std::string log = read_all(logs);
  EXPECT_THAT(log, HasSubstr("INFO tavik_lib: app.exit\n"));
  EXPECT_THAT(last_line(log), HasSubstr("app.exit")) << log;
  EXPECT_TRUE(wait_until(only_the_display_left, 10s)) << "the web processes outlived the program";

  // The turn is in the history on disk: the question exactly as typed, and the offline provider's answer.
  auto db = tavik::db::Db::open(database);
  ASSERT_TRUE(db) << db.error().message();
  const auto sessions = tavik::db::list_sessions(**db, 10);
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().title, std::string(kQuestion));
  const auto messages = tavik::db::session_messages(**db, sessions->front().id);
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].role, tavik::Role::User);
  EXPECT_EQ((*messages)[0].content, kQuestion);
  const tavik::db::StoredMessage& answer = (*messages)[1];
  EXPECT_EQ(answer.role, tavik::Role::Assistant);
  EXPECT_THAT(answer.content, StartsWith("**Mock provider** — no request left this machine.\n"));
  EXPECT_THAT(answer.content, HasSubstr("You asked: _What is the capital of France?_\n"));
  EXPECT_EQ(answer.provider, std::string(tavik::provider_label(tavik::ProviderId::Mock)));
  EXPECT_EQ(answer.model, "tavik-mock-1");
  EXPECT_EQ(answer.stop_reason, "stop");
}

}  // namespace
