// Summoning the overlay on a private X server: the title of the window the user was in is what screen
// reading later looks for.
#include <gtest/gtest.h>

#include "app/overlay.hpp"
#include "platform/foreground_window.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/x11_session.hpp"
#include "support/x11_test_window.hpp"

namespace tavik::overlay {
namespace {

TEST(OverlaySummoning, RemembersTheTrimmedTitleOfTheActiveX11WindowAndKeepsItForABlankOne) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  test::X11Display display;
  ASSERT_TRUE(display.ready());
  test::X11TestClient client;
  ASSERT_TRUE(client.connected());

  // Patient: a loaded machine's server may take longer than the program's limit to answer.
  const auto foreground = platform::x11_foreground_window(std::chrono::seconds(5));
  shell::HeadlessShell shell;
  AppState state{"/tmp/tavik.db", "/tmp/logs", nullptr, Settings{}};
  OverlayWindows windows{shell, *foreground, state};

  const std::uint32_t editor = client.create_window({.net_wm_name = " \tQuarterly report — Editor\u3000\n"});
  ASSERT_TRUE(client.activate(editor));
  ASSERT_TRUE(windows.show(false, true).has_value());
  EXPECT_EQ(state.read_last_active_title(), "Quarterly report — Editor");

  const test::WindowTitles blank_or_none[] = {{.net_wm_name = " \u00A0 "}, {}};
  for (const auto& titles : blank_or_none) {
    const std::uint32_t window = client.create_window(titles);
    ASSERT_TRUE(client.activate(window));
    ASSERT_TRUE(windows.show(false, true).has_value());
    EXPECT_EQ(state.read_last_active_title(), "Quarterly report — Editor");
  }
}

}  // namespace
}  // namespace tavik::overlay
