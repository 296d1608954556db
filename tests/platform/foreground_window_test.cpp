// The foreground window of a private X server run by a window manager, as the overlay asks for it when it
// is summoned.
#include "platform/foreground_window.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/x11_session.hpp"
#include "support/x11_test_window.hpp"

namespace tavik::platform {
namespace {

using test::in_x11_session;
using test::rerun_in_x11_session;
using test::WindowTitles;
using test::X11Display;
using test::X11TestClient;

// These tests are not about time: on a loaded machine a live server can take longer than the program's
// quarter of a second to answer. A stopped server must still give nothing within the limit, whatever it is.
constexpr std::chrono::milliseconds kPatient{5'000};

// The count is of pieces, not bytes: repeat("é", 600) gives 600 characters in 1,200 bytes, which
// is what a limit counted in characters has to be tried with.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(X11ForegroundWindow, ReadsTheTitleOfTheActiveWindow) {
  // Outside a session the body stops here and the rerun stands for the test, so nothing below
  // touches the X server of whoever runs it.
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  ASSERT_TRUE(client.connected());
  // One reader serves every case below, so title() has to ask for the active window afresh at each
  // call; a remembered title would fail the second case.
  const auto foreground = x11_foreground_window(kPatient);

  struct Case {
    const char* name;
    WindowTitles titles;
    std::optional<std::string> expected;
  };
  // In the compound text, ESC % G switches to UTF-8, where D0 96 is Ж, and ESC % @ switches back;
  // the E9 before it is é in Latin-1. The literal "ab\xFF" is closed before "cd" because c and d
  // are hex digits and would be taken into the escape.
  const Case cases[] = {
      {"plain ASCII", {.net_wm_name = "Terminal"}, "Terminal"},
      {"UTF-8 _NET_WM_NAME before WM_NAME",
       {.net_wm_name = "Quarterly report — Résumé 日本 🎉", .wm_name = "Quarterly report"},
       "Quarterly report — Résumé 日本 🎉"},
      {"only WM_NAME, in Latin-1", {.wm_name = "Caf\xE9 cr\xE8me"}, "Café crème"},
      {"only WM_NAME, in UTF-8", {.wm_name = "Σημειώσεις", .wm_name_type = "UTF8_STRING"}, "Σημειώσεις"},
      {"only WM_NAME, in compound text",
       {.wm_name = "Caf\xE9 \x1b%G\xD0\x96\x1b%@", .wm_name_type = "COMPOUND_TEXT"},
       "Café Ж"},
      {"an empty _NET_WM_NAME leaves WM_NAME", {.net_wm_name = "", .wm_name = "Editor"}, "Editor"},
      {"white space is left for the caller to trim", {.net_wm_name = "  Notes \n"}, "  Notes \n"},
      {"bytes that are not UTF-8",
       {.net_wm_name = "ab\xFF"
                       "cd"},
       "ab\uFFFDcd"},
      {"an over-long title is cut at 511 characters", {.net_wm_name = repeat("é", 600)}, repeat("é", 511)},
      {"no title at all", {}, std::nullopt},
  };
  // Windows of earlier cases are not destroyed here, so a right answer comes from the active
  // window and not from the only one there is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t window = client.create_window(c.titles);
    ASSERT_NE(window, 0u);
    // If activation failed, the previous case's window could still be the active one and its title
    // would be compared instead.
    ASSERT_TRUE(client.activate(window));
    EXPECT_EQ(foreground->title(), c.expected);
  }
}

TEST(X11ForegroundWindow, NothingWhileNoWindowIsActive) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const auto foreground = x11_foreground_window(kPatient);
  EXPECT_EQ(foreground->title(), std::nullopt) << "no window yet";

  const std::uint32_t window = client.create_window({.net_wm_name = "Short-lived"});
  ASSERT_TRUE(client.activate(window));
  // Reading the title once first shows that the nothing expected below comes from destroying the
  // window, not from a title that could never be read.
  ASSERT_EQ(foreground->title(), "Short-lived");
  client.destroy_window(window);
  EXPECT_EQ(foreground->title(), std::nullopt) << "the active window is gone";
}

TEST(X11ForegroundWindow, WithoutAnXServerThereIsNoTitleAndOneWarning) {
  if (!in_x11_session()) return rerun_in_x11_session();
  // The capture starts before the reader exists, so a warning logged as early as its creation
  // would be counted too.
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  const auto foreground = x11_foreground_window(kPatient);
  // DISPLAY is in turn unset, empty and naming a display that no server uses. With two reads each
  // that makes six failures, which together may log one warning.
  for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>(test::unused_display())}) {
    SCOPED_TRACE(display.value_or("(unset)"));
    fakes::ScopedEnv environment("DISPLAY", display);
    EXPECT_EQ(foreground->title(), std::nullopt);
    EXPECT_EQ(foreground->title(), std::nullopt);
  }
  const std::string lines = log.finish();
  const auto first = lines.find("platform.foreground.unavailable");
  ASSERT_NE(first, std::string::npos) << lines;
  // The search starts at the warning, and the reason is the one for the first value tried, an
  // unset DISPLAY.
  EXPECT_NE(lines.find("no X display is named in DISPLAY", first), std::string::npos) << lines;
  // Starting one character further on skips the line already found, so any hit is a second
  // warning.
  EXPECT_EQ(lines.find("platform.foreground.unavailable", first + 1), std::string::npos) << "logged again:\n" << lines;
}

TEST(X11ForegroundWindow, AServerThatWentAwayGivesNothingAndTheNextOneIsUsed) {
  if (!in_x11_session()) return rerun_in_x11_session();
  // The reader is made before either server and outlives the first, so it must connect when asked
  // and drop a connection that has died.
  const auto foreground = x11_foreground_window(kPatient);
  {
    // The braces end the first server's life. Locals go in reverse order, so the client is
    // destroyed before the display it talks to.
    X11Display first;
    ASSERT_TRUE(first.ready());
    X11TestClient client;
    const std::uint32_t window = client.create_window({.net_wm_name = "On the first server"});
    ASSERT_TRUE(client.activate(window));
    ASSERT_EQ(foreground->title(), "On the first server");
  }
  EXPECT_EQ(foreground->title(), std::nullopt) << "the server and DISPLAY are gone";

  X11Display second;
  ASSERT_TRUE(second.ready());
  // The client has to come after the second display, since it connects to the server that is
  // running when it is made.
  X11TestClient client;
  const std::uint32_t window = client.create_window({.net_wm_name = "On the second server"});
  ASSERT_TRUE(client.activate(window));
  EXPECT_EQ(foreground->title(), "On the second server");
}

TEST(X11ForegroundWindow, AServerThatStoppedAnsweringGivesNothingInsteadOfHolding) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const std::uint32_t window = client.create_window({.net_wm_name = "Spreadsheet"});
  ASSERT_TRUE(client.activate(window));
  const auto foreground = x11_foreground_window(kPatient);
  // This read happens while the server still answers, so the stop below hits a reader that has
  // already worked.
  ASSERT_EQ(foreground->title(), "Spreadsheet");

  const pid_t server = test::x_server_pid();
  ASSERT_GT(server, 0);
  test::StoppedProcess stopped(server);
  // A stopped process keeps its sockets open, so the reader sees no closed connection; only its
  // own time limit can end the wait.
  EXPECT_EQ(foreground->title(), std::nullopt);
  // The server is resumed by hand rather than at scope end because the last check needs it
  // running.
  stopped.resume();
  EXPECT_EQ(foreground->title(), "Spreadsheet") << "a new connection once the server answers again";
}

}  // namespace
}  // namespace tavik::platform
