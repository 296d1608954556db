/*
 * Drives HeadlessShell, a window shell that keeps its windows, operations, events, shortcuts and
 * opened addresses as values a test can read back. Each test builds its own shell, so nothing
 * recorded carries over from one test to the next. Calls answer with a result, and the tests
 * compare both that answer and what the shell recorded afterwards. Functions handed to post wait
 * until run_posted is called, so the test decides when they run.
 */
#include "shell/headless/headless_shell.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

TEST(HeadlessShell, StartsWithBothWindowsHiddenAsDefined) {
  HeadlessShell shell;
  const auto overlay = shell.window("overlay");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_FALSE(overlay->visible);
  EXPECT_TRUE(overlay->always_on_top);
  EXPECT_TRUE(overlay->skip_taskbar);
  EXPECT_EQ(overlay->inner_size, (PhysicalSize{620, 128}));
  EXPECT_EQ(overlay->position, (PhysicalPosition{650, 476}));
  const auto settings = shell.window("settings");
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->visible);
  EXPECT_FALSE(settings->always_on_top);
  EXPECT_EQ(settings->inner_size, (PhysicalSize{940, 700}));
}

TEST(HeadlessShell, RecordsWindowOperationsAndTheirEffect) {
  HeadlessShell shell;
  auto overlay = *shell.window("overlay");
  // At a scale of 2.0 logical and physical sizes differ, so a missing conversion shows: the
  // logical 620x300 set below must become the physical 1240x600.
  overlay.scale_factor = 2.0;
  shell.set_window("overlay", overlay);

  // The position is physical already and passes through unscaled; a negative x is valid, as for a
  // monitor left of the main one.
  ASSERT_TRUE(shell.set_position("overlay", PhysicalPosition{-1270, 237}).has_value());
  ASSERT_TRUE(shell.set_inner_size("overlay", LogicalSize{620, 300}).has_value());
  ASSERT_TRUE(shell.show("overlay").has_value());
  ASSERT_TRUE(shell.focus("overlay").has_value());
  EXPECT_EQ(shell.is_visible("overlay"), true);
  EXPECT_EQ(shell.inner_size("overlay"), (PhysicalSize{1240, 600}));
  EXPECT_EQ(shell.outer_position("overlay"), (PhysicalPosition{-1270, 237}));

  // The record holds the converted physical size, not the logical one asked for, and set_window
  // adds no entry of its own.
  const std::vector<HeadlessShell::WindowOperation> expected = {
      {"overlay", "set_position -1270,237"},
      {"overlay", "set_inner_size 1240x600"},
      {"overlay", "show"},
      {"overlay", "focus"},
  };
  EXPECT_EQ(shell.operations(), expected);
}

TEST(HeadlessShell, FailuresAndMissingWindowsArePlatformErrors) {
  HeadlessShell shell;
  // The failure is tied to the operation's name: show on the same window fails with this text
  // while hide still succeeds.
  shell.fail_operation("show", "the window system said no");
  const auto shown = shell.show("overlay");
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), TavikError::platform("the window system said no"));
  EXPECT_TRUE(shell.hide("overlay").has_value());

  shell.remove_window("overlay");
  EXPECT_FALSE(shell.has_window("overlay"));
  // With the planned failures gone, the error below can only come from the window having been
  // removed.
  shell.clear_failures();
  EXPECT_EQ(shell.focus("overlay").error(), TavikError::platform("no window is labelled \"overlay\""));
}

TEST(HeadlessShell, EmitsOnlyJsonPayloads) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.emit("overlay:shown", "null").has_value());
  ASSERT_TRUE(shell.emit("tavik:turn", R"({"type":"delta","text":"hi"})").has_value());
  // The refused payload must leave no trace: the second "tavik:turn" call is absent from the
  // expected events.
  EXPECT_FALSE(shell.emit("tavik:turn", "{not json").has_value());
  const std::vector<HeadlessShell::EmittedEvent> expected = {{"overlay:shown", "null"},
                                                             {"tavik:turn", R"({"type":"delta","text":"hi"})"}};
  EXPECT_EQ(shell.events(), expected);
}

TEST(HeadlessShell, PostedFunctionsRunInOrderIncludingThoseTheyPost) {
  HeadlessShell shell;
  std::vector<int> order;
  std::thread poster([&] {
    shell.post([&] {
      order.push_back(1);
      // Posted while run_posted is already working, so it lands behind 2, which was queued before
      // the run began. The same run still picks it up, which is why the count is 3 and not 2.
      shell.post([&] { order.push_back(3); });
    });
    shell.post([&] { order.push_back(2); });
  });
  poster.join();
  // Posting from another thread only queues; nothing has run although the poster has ended.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(shell.run_posted(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(HeadlessShell, ShortcutsRefuseDuplicatesAndCombinationsHeldElsewhere) {
  HeadlessShell shell;
  const auto toggle = *hotkeys::parse_accelerator("CommandOrControl+Space");
  const auto kill_switch = *hotkeys::parse_accelerator("CommandOrControl+Alt+K");
  int pressed = 0;
  ASSERT_TRUE(shell.register_accelerator(toggle, [&] { ++pressed; }).has_value());
  // Other spelling, same combination: "ctrl+space" parses to what toggle holds, so the duplicate
  // is found by meaning and not by text.
  EXPECT_EQ(shell.register_accelerator(*hotkeys::parse_accelerator("ctrl+space"), [] {}).error(),
            "already registered by this application");
  // Stands in for another program owning the combination. Registration then fails with the given
  // reason, and pressing it reaches no handler, so pressed stays at 1.
  shell.hold_elsewhere(kill_switch, "grabbed by another client");
  EXPECT_EQ(shell.register_accelerator(kill_switch, [] {}).error(), "grabbed by another client");
  EXPECT_TRUE(shell.press(toggle));
  EXPECT_FALSE(shell.press(kill_switch));
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(shell.unregister_accelerator(kill_switch).error(), "not registered");
  ASSERT_TRUE(shell.unregister_all().has_value());
  EXPECT_TRUE(shell.registered_shortcuts().empty());
}

TEST(HeadlessShell, OpensOnlyAddressesInScope) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.open_url("https://console.groq.com/keys").has_value());
  const auto refused = shell.open_url("file:///etc/passwd");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  // Only the accepted address is recorded; the refused file address never counts as opened.
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"https://console.groq.com/keys"}));
}

}  // namespace
}  // namespace tavik::shell
