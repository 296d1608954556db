/*
 * Checks where the overlay and settings windows go, how large they become, and what the shell is
 * asked to do when they are shown, hidden, toggled or resized. The geometry rules are plain
 * functions, fed from tables of screens and expected rectangles. The window operations run through
 * a fixture whose headless shell records operations and events in order and can be told to fail a
 * named operation. Tests set up shell state first, then call the windows object and read back the
 * records, the window state or the shared application state. The self-test operations at the end
 * wait for work posted to the main thread, so a helper calls them from a second thread while the
 * test thread runs that work.
 */
#include "app/overlay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <tuple>

#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace tavik::overlay {
namespace {

using shell::HeadlessShell;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Op = HeadlessShell::WindowOperation;
using Event = HeadlessShell::EmittedEvent;

// The largest signed coordinate, used to check that positions past it are held at this value
// instead of wrapping round to negative ones.
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// The work area equals the whole monitor, so no panel takes up room on monitors built here. Cases
// that need a smaller work area give it directly as a rectangle.
Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                double scale = 1.0) {
  return {.name = std::move(name),
          .position = {x, y},
          .size = {width, height},
          .work_area_position = {x, y},
          .work_area_size = {width, height},
          .scale_factor = scale};
}

// Stands in for the desktop's active window. A test sets the next title before a summon, and the
// same value is returned until it is changed.
class ScriptedForegroundWindow final : public platform::ForegroundWindow {
 public:
  std::optional<std::string> title() override { return next; }
  // Empty until a test sets it, which stands for a desktop that reports no title.
  std::optional<std::string> next;
};

// Members are initialised in the order they are declared, so the shell, foreground window and
// state must stay above the windows object that is built from them. Tests change these three
// afterwards and the windows object sees the change.
struct Fixture {
  HeadlessShell shell;
  ScriptedForegroundWindow foreground;
  AppState state{"/tmp/tavik.db", "/tmp/logs", nullptr, Settings{}};
  OverlayWindows windows{shell, foreground, state};

  // The last argument is the index of the primary monitor: 1 picks the one at the origin, so the
  // primary is deliberately not the first in the list.
  Fixture() {
    // A secondary monitor on the left of the primary one.
    shell.set_monitors({monitor("Left", -1920, 0, 1920, 1080), monitor("Primary", 0, 0, 1920, 1080)}, 1);
  }

  // Keeps only the operations on the overlay, in the order they were made, so that work on the
  // settings window doesn't disturb the exact sequences compared below.
  std::vector<Op> overlay_operations() const {
    std::vector<Op> found;
    for (const auto& op : shell.operations()) {
      if (op.label == "overlay") found.push_back(op);
    }
    return found;
  }
};

// The left edge is the monitor's left plus half the spare width: -1920 + (1920 - 620) / 2 = -1270.
// The top is 22% of the monitor's height below its top, cut to a whole pixel: 1080 gives 237.6, so
// 237.
TEST(OverlayPlacement, CentresAcrossAndPutsTheTopAFifthDown) {
  struct Case {
    const char* name;
    Monitor screen;
    PhysicalSize outer;
    PhysicalPosition expected;
  };
  // The edge rows pin the integer handling. A spare width of 1301 halves to 650, an overlay wider
  // than its monitor has no spare width and starts at the left edge, and sums beyond the signed
  // range stop at its end.
  const Case cases[] = {
      {"secondary monitor on the left", monitor("L", -1920, 0, 1920, 1080), {620, 128}, {-1270, 237}},
      {"primary monitor", monitor("P", 0, 0, 1920, 1080), {620, 128}, {650, 237}},
      {"odd margin truncates", monitor("P", 0, 0, 1921, 1000), {620, 128}, {650, 220}},
      {"wider than the monitor: left edge", monitor("S", 100, 50, 400, 300), {620, 128}, {100, 116}},
      {"monitor below another", monitor("B", 0, 1080, 1280, 1024), {620, 128}, {330, 1080 + 225}},
      {"right and bottom ends saturate",
       monitor("Far", kMaxInt - 10, kMaxInt - 10, 4'000'000'000u, 4'000'000'000u),
       {620, 128},
       {kMaxInt, kMaxInt}},
      {"an outer width beyond the signed range", monitor("P", 0, 0, 1920, 1080), {4'000'000'000u, 10}, {0, 237}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement(c.screen, c.outer), c.expected);
  }
}

// Heights are logical, between 120 and 80% of the monitor's logical height. For the scaled case
// that is 2160 / 2 * 0.8 = 864, and the width kept is 1240 / 2 = 620.
TEST(OverlayResize, HeightIsClampedAndWidthKept) {
  struct Case {
    const char* name;
    double requested;
    // The monitor, the inner size and the window's scale can each be absent, and each has its own
    // fallback: a limit of 800, a width of 720 and a divisor of 1.
    ResizeFacts facts;
    shell::LogicalSize expected;
  };
  const Monitor full_hd = monitor("P", 0, 0, 1920, 1080);
  // When the two bounds cross, the upper one wins: 80% of a monitor 100 high is 80, below the
  // usual least height of 120, so the result is 80.
  const Case cases[] = {
      {"too low: 120", 50, {full_hd, PhysicalSize{620, 128}, 1.0}, {620, 120}},
      {"too high: 80% of 1080", 5000, {full_hd, PhysicalSize{620, 128}, 1.0}, {620, 864}},
      {"in range", 300.5, {full_hd, PhysicalSize{620, 128}, 1.0}, {620, 300.5}},
      {"no monitor: 800 at most", 5000, {std::nullopt, PhysicalSize{620, 128}, 1.0}, {620, 800}},
      {"scaled monitor and window",
       5000,
       {monitor("HiDPI", 0, 0, 3840, 2160, 2.0), PhysicalSize{1240, 256}, 2.0},
       {620, 864}},
      {"unreadable scale: divisor 1", 200, {full_hd, PhysicalSize{1240, 256}, std::nullopt}, {1240, 200}},
      {"unreadable inner size: 720 wide", 200, {full_hd, std::nullopt, 1.0}, {720, 200}},
      {"monitor lower than 150: its bound wins",
       300,
       {monitor("Tiny", 0, 0, 800, 100), PhysicalSize{620, 128}, 1.0},
       {620, 80}},
      {"negative request", -40, {full_hd, PhysicalSize{620, 128}, 1.0}, {620, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resized_size(c.requested, c.facts), c.expected);
  }
}

TEST(OverlayShow, PlacesOnTheMonitorUnderThePointerAppliesThePolicyShowsFocusesAndTells) {
  Fixture f;
  // A negative x puts the pointer on the left monitor, although the overlay itself starts on the
  // primary one.
  f.shell.set_cursor({-100, 500});
  ASSERT_TRUE(f.windows.show(true, false).has_value());

  // The exact order matters: position and window policy are set before the window is shown, so it
  // doesn't appear first in the wrong place or without content protection. Focus comes last, once
  // there is a visible window to receive it.
  EXPECT_THAT(f.overlay_operations(),
              ElementsAre(Op{"overlay", "set_position -1270,237"}, Op{"overlay", "set_always_on_top true"},
                          Op{"overlay", "set_skip_taskbar true"}, Op{"overlay", "set_content_protection true"},
                          Op{"overlay", "show"}, Op{"overlay", "focus"}));
  EXPECT_THAT(f.shell.events(), ElementsAre(Event{"overlay:shown", "null"}));
  const auto window = f.shell.window("overlay");
  EXPECT_TRUE(window->visible && window->focused && window->always_on_top && window->skip_taskbar);
}

// In each row the pointer and the overlay's old place are chosen so that only one rule gives the
// expected position. The monitor's right and bottom edges are exclusive: x = 0 belongs to the
// primary, not to the left monitor that ends there, and y = 1080 belongs to neither.
TEST(OverlayShow, ChoosesTheMonitorByPointerThenTheOverlaysOwnThenThePrimary) {
  struct Case {
    const char* name;
    shell::PointerPosition pointer;
    bool pointer_fails;
    PhysicalPosition overlay_at;  // where the overlay stands before it is summoned
    const char* expected;
  };
  const Case cases[] = {
      {"pointer on the left monitor", {-1, 0}, false, {650, 476}, "set_position -1270,237"},
      {"pointer on the left monitor's right edge: the next one", {0, 10}, false, {-1270, 237}, "set_position 650,237"},
      {"pointer below every monitor: the overlay's monitor", {10, 1080}, false, {-1270, 237}, "set_position -1270,237"},
      {"pointer unknown: the overlay's monitor", {0, 0}, true, {-1270, 237}, "set_position -1270,237"},
      {"pointer and overlay off every monitor: the primary", {5000, 5000}, false, {9000, 9000}, "set_position 650,237"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shell.set_cursor(c.pointer);
    // A pointer that can't be read must not fail the summon; it only passes the choice on to the
    // monitor the overlay stands on.
    if (c.pointer_fails) f.shell.fail_operation("cursor_position", "no pointer");
    // The shell hands out a copy of the window's state, so the changed copy has to be put back to
    // take effect.
    auto state = *f.shell.window("overlay");
    state.position = c.overlay_at;
    f.shell.set_window("overlay", state);
    ASSERT_TRUE(f.windows.show(false, false).has_value());
    // Placement is the first operation of a summon, so the front of the list shows which monitor
    // was chosen.
    EXPECT_EQ(f.overlay_operations().front(), (Op{"overlay", c.expected}));
  }
}

// Failing to place the overlay is not a reason to withhold it: the error goes to the log as a
// warning and the summon carries on to the end.
TEST(OverlayShow, WithoutAnyDisplayThePlacementIsLoggedAndTheOverlayStillShows) {
  // Capturing has to start before the summon, or the warning would be missed.
  fakes::LogCapture log;
  Fixture f;
  f.shell.set_monitors({}, std::nullopt);
  ASSERT_TRUE(f.windows.show(false, false).has_value());
  EXPECT_TRUE(f.shell.window("overlay")->visible);
  EXPECT_THAT(f.shell.events(), ElementsAre(Event{"overlay:shown", "null"}));
  EXPECT_THAT(log.finish(), HasSubstr("WARN tavik_lib::overlay: overlay.position.failed "
                                      "error=\"Desktop integration failed: no display was detected\""));
}

TEST(OverlayShow, RememberingThePositionMovesNothing) {
  Fixture f;
  f.shell.set_cursor({-100, 500});
  // The second argument asks for the remembered position, so the summon begins with the window
  // policy and issues no move.
  ASSERT_TRUE(f.windows.show(false, true).has_value());
  EXPECT_EQ(f.overlay_operations().front(), (Op{"overlay", "set_always_on_top true"}));
  // This is where the headless overlay starts, centred on the primary monitor: (1920 - 620) / 2 =
  // 650 and (1080 - 128) / 2 = 476.
  EXPECT_EQ(f.shell.window("overlay")->position, (PhysicalPosition{650, 476}));
}

// Unlike placement, a failed policy step or a failed show ends the summon at once. The pages must
// not be told that the overlay was shown, so no event may be recorded. Two of the steps add to the
// message what was being attempted.
TEST(OverlayShow, FailuresEndSummoningWithTheirTextAndLeaveTheOverlayHidden) {
  struct Case {
    const char* operation;
    const char* expected;
  };
  const Case cases[] = {
      {"set_always_on_top", "Desktop integration failed: the window manager said no"},
      {"set_skip_taskbar",
       "Desktop integration failed: could not update taskbar visibility: the window manager said no"},
      {"set_content_protection",
       "Desktop integration failed: could not set content protection: the window manager said no"},
      {"show", "Desktop integration failed: the window manager said no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // A new fixture for each row keeps the failure armed for one operation, and its records, out
    // of the next row.
    Fixture f;
    f.shell.fail_operation(c.operation, "the window manager said no");
    const auto shown = f.windows.show(true, false);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().kind(), ErrorKind::Platform);
    EXPECT_EQ(shown.error().message(), c.expected);
    EXPECT_FALSE(f.shell.window("overlay")->visible);
    EXPECT_TRUE(f.shell.events().empty());
  }
}

TEST(OverlayShow, RemembersTheTrimmedForegroundTitleAndKeepsItWhenTheNextIsBlank) {
  Fixture f;
  f.foreground.next = "  Quarterly report — Editor \n";
  ASSERT_TRUE(f.windows.show(false, true).has_value());
  EXPECT_EQ(f.state.read_last_active_title(), "Quarterly report — Editor");

  // A title made of white space alone, the wide space U+3000 included, counts as no title. Neither
  // it nor a missing title may overwrite the last useful one.
  for (const auto& blank : {std::optional<std::string>(" \t\u3000"), std::optional<std::string>()}) {
    f.foreground.next = blank;
    ASSERT_TRUE(f.windows.show(false, true).has_value());
    EXPECT_EQ(f.state.read_last_active_title(), "Quarterly report — Editor");
  }
}

TEST(OverlayWindows, AMissingWindowIsAPlatformErrorForEveryOperation) {
  Fixture f;
  f.shell.remove_window("overlay");
  f.shell.remove_window("settings");
  const std::string overlay_missing = "Desktop integration failed: the overlay window is missing";
  EXPECT_EQ(f.windows.show(false, false).error().message(), overlay_missing);
  EXPECT_EQ(f.windows.hide().error().message(), overlay_missing);
  EXPECT_EQ(f.windows.toggle(false, false).error().message(), overlay_missing);
  EXPECT_EQ(f.windows.resize(200).error().message(), overlay_missing);
  EXPECT_EQ(f.windows.open_settings().error().message(), "Desktop integration failed: the settings window is missing");
  // Applying the policy is the exception: without an overlay there is nothing to protect or keep
  // on top, so it succeeds where the other calls report an error.
  EXPECT_TRUE(f.windows.apply_window_policy(true).has_value()) << "no overlay: nothing to apply";
  EXPECT_TRUE(f.shell.events().empty());
}

// The result tells the state after the call: true for shown, false for hidden.
TEST(OverlayToggle, HidesWhenVisibleAndSummonsWhenHiddenOrUnknown) {
  Fixture f;
  EXPECT_EQ(f.windows.toggle(false, false), true);
  EXPECT_EQ(f.windows.toggle(false, false), false);
  EXPECT_FALSE(f.shell.window("overlay")->visible);
  EXPECT_THAT(f.shell.events(), ElementsAre(Event{"overlay:shown", "null"}, Event{"overlay:hidden", "null"}));

  // Drops the shown and hidden events recorded so far, so that the last check sees only what the
  // third toggle emits.
  f.shell.clear_records();
  auto state = *f.shell.window("overlay");
  state.visible = true;
  f.shell.set_window("overlay", state);
  // The overlay is really visible here, but its visibility can't be read. That counts as hidden,
  // so the toggle summons it rather than hiding it.
  f.shell.fail_operation("is_visible", "cannot tell");
  EXPECT_EQ(f.windows.toggle(false, false), true);
  EXPECT_THAT(f.shell.events(), ElementsAre(Event{"overlay:shown", "null"}));
}

TEST(OverlayHide, AFailedEmitIsReportedAfterTheOverlayIsHidden) {
  Fixture f;
  ASSERT_TRUE(f.windows.show(false, false).has_value());
  // Set only after the summon, which emits an event of its own and would meet the same failure.
  f.shell.fail_operation("emit", "no pages");
  // The window is hidden before the pages are told, so a failed emit still reaches the caller as
  // an error but can't leave the overlay on screen.
  const auto hidden = f.windows.hide();
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message(), "Desktop integration failed: no pages");
  EXPECT_FALSE(f.shell.window("overlay")->visible);
}

TEST(OverlayResize, SetsTheClampedHeightOnTheOverlaysMonitor) {
  Fixture f;
  // The overlay stands on the primary monitor, 1080 high at scale 1, so 5000 is cut to 864 and 50
  // is raised to 120.
  ASSERT_TRUE(f.windows.resize(5000).has_value());
  ASSERT_TRUE(f.windows.resize(50).has_value());
  EXPECT_THAT(f.overlay_operations(),
              ElementsAre(Op{"overlay", "set_inner_size 620x864"}, Op{"overlay", "set_inner_size 620x120"}));

  f.shell.fail_operation("set_inner_size", "refused");
  EXPECT_EQ(f.windows.resize(300).error().message(), "Desktop integration failed: refused");
}

// Restoring is a best effort: when it fails, the window stays minimised in the shell's state, yet
// the call goes on to focus it and reports success.
TEST(OverlaySettingsWindow, ShowsRestoresAndFocusesEvenWhenRestoringFails) {
  for (const bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "restore fails" : "restore works");
    Fixture f;
    auto state = *f.shell.window("settings");
    state.minimized = true;
    f.shell.set_window("settings", state);
    if (restore_fails) f.shell.fail_operation("unminimize", "stuck");
    ASSERT_TRUE(f.windows.open_settings().has_value());
    const auto settings = *f.shell.window("settings");
    EXPECT_TRUE(settings.visible);
    EXPECT_TRUE(settings.focused);
    EXPECT_EQ(settings.minimized, restore_fails);
    EXPECT_TRUE(f.shell.events().empty());
    EXPECT_TRUE(f.overlay_operations().empty()) << "no policy or placement for the settings window";
  }
}

// Places are tried with a gap of 12 pixels. Below an overlay at 237 that is 128 high, the window
// starts at 237 + 128 + 12 = 377 and is cut to the 703 pixels left of 1080. It is centred on the
// overlay: 650 + 310 - 474 = 486.
TEST(SettingsPlacement, OpensWhereTheOverlayCoversNoneOfItWithinTheWorkArea) {
  struct Case {
    const char* name;
    ScreenRect overlay;
    ScreenRect work_area;
    // False when the overlay has to keep its place, so the settings window alone must adapt.
    bool overlay_may_move;
    // Holds the settings window's rectangle and, only when the overlay has to move, its new
    // position.
    SettingsLayout expected;
  };
  // The settings window's opening and least outer sizes, frame included.
  const PhysicalSize wanted{948, 740};
  // Below this size a place counts as having no room. On the laptop, the 460 pixels under the
  // overlay are too few for 560, so the overlay goes up to 0 and leaves 768 - 140 = 628.
  const PhysicalSize least{728, 560};
  const ScreenRect full_hd{0, 0, 1920, 1080};
  // When the overlay steps left, the pair is centred as one block: 620 + 12 + 948 = 1580, so it
  // starts at (1920 - 1580) / 2 = 170 and the settings window at 802. When it must stay, the
  // window shrinks to 728 wide and goes to the right edge at 1192, covered over 78 pixels.
  const Case cases[] = {
      {"below, made as low as the room", {650, 237, 620, 128}, full_hd, true, {{486, 377, 948, 703}, std::nullopt}},
      {"below, above a panel at the bottom",
       {650, 237, 620, 128},
       {0, 0, 1920, 1032},
       true,
       {{486, 377, 948, 655}, std::nullopt}},
      {"on a monitor left of the primary",
       {-1270, 237, 620, 128},
       {-1920, 0, 1920, 1080},
       true,
       {{-1434, 377, 948, 703}, std::nullopt}},
      {"left of an overlay kept at the bottom right",
       {1250, 900, 620, 128},
       full_hd,
       false,
       {{290, 340, 948, 740}, std::nullopt}},
      {"a grown overlay steps left, the two centred",
       {650, 237, 620, 620},
       full_hd,
       true,
       {{802, 237, 948, 740}, {{170, 237}}}},
      {"a grown overlay that must stay: where it covers least",
       {650, 237, 620, 620},
       full_hd,
       false,
       {{1192, 237, 728, 740}, std::nullopt}},
      {"a 1366x768 laptop: the overlay steps up",
       {373, 168, 620, 128},
       {0, 0, 1366, 768},
       true,
       {{209, 140, 948, 628}, {{373, 0}}}},
      {"a work area smaller than the window: at its corner",
       {90, 132, 620, 128},
       {0, 0, 800, 600},
       true,
       {{0, 40, 800, 560}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsLayout layout = settings_placement(c.overlay, wanted, least, c.work_area, c.overlay_may_move);
    EXPECT_EQ(layout, c.expected) << layout.settings.x << "," << layout.settings.y << " " << layout.settings.width
                                  << "x" << layout.settings.height;
  }
}

// Judged by its present height, the overlay would leave 1000 - 360 = 640 pixels below, enough for
// the settings window. At its full 620 it leaves only 148, so the place to its right is taken: 970
// + 620 + 12 = 1602.
TEST(OverlaySettingsWindow, OpensClearOfAllTheOverlayMayGrowIntoAndLeavesAWindowTheUserPutClear) {
  Fixture f;
  // A low screen: the overlay, 128 high now, may grow to 620 as an answer arrives.
  f.shell.set_monitors({monitor("Wide", 0, 0, 2560, 1000)}, 0);
  f.shell.set_cursor({1280, 500});
  ASSERT_TRUE(f.windows.show(false, false).has_value());
  ASSERT_EQ(f.shell.window("overlay")->position, (PhysicalPosition{970, 220}));
  f.shell.clear_records();

  ASSERT_TRUE(f.windows.open_settings().has_value());
  // Beside it rather than below, where it would be covered once the overlay grows. Never framed yet: room is
  // kept for the title bar the window manager is about to add.
  EXPECT_THAT(f.shell.operations(), ElementsAre(Op{"settings", "set_position 1602,220"}, Op{"settings", "show"},
                                                Op{"settings", "unminimize"}, Op{"settings", "focus"}));

  // Moved clear by the user, it stays; put back under the overlay, it moves again.
  auto settings = *f.shell.window("settings");
  // With its frame the window ends at 20 + 948 = 968, just left of the overlay at 970. Not being
  // covered is enough for it to stay; the gap of 12 applies only when a place is chosen for it.
  settings.position = {20, 20};
  f.shell.set_window("settings", settings);
  f.shell.clear_records();
  ASSERT_TRUE(f.windows.open_settings().has_value());
  EXPECT_EQ(f.shell.window("settings")->position, (PhysicalPosition{20, 20}));
  // This is below the overlay as it stands, which ends at 348, but inside the area it may grow
  // into, which ends at 840. That is enough to have the window moved.
  settings.position = {1000, 500};
  f.shell.set_window("settings", settings);
  ASSERT_TRUE(f.windows.open_settings().has_value());
  EXPECT_EQ(f.shell.window("settings")->position, (PhysicalPosition{1602, 220}));
}

// Beside a centred overlay on a screen 1920 wide, each side has 638 pixels after the gap, less
// than the least 728, and below a grown one only 211 remain. Something has to give: the overlay's
// place or the settings window's width.
TEST(OverlaySettingsWindow, WithNoRoomBesideTheOverlayItStepsAsideUnlessItsPlaceIsRemembered) {
  for (const bool remember : {false, true}) {
    SCOPED_TRACE(remember ? "position remembered" : "placed at each summon");
    Fixture f;
    Settings settings;
    settings.appearance.remember_position = remember;
    // Opening the settings reads this from the shared state, so it must be replaced before that
    // call. The summon below takes its own argument and places the overlay in both rounds.
    f.state.replace_settings(settings);
    ASSERT_TRUE(f.windows.show(false, false).has_value());
    f.shell.clear_records();
    ASSERT_TRUE(f.windows.open_settings().has_value());
    if (!remember) {
      // Full HD: no side of an overlay that may grow to 620 has room, until it steps left.
      EXPECT_EQ(f.shell.window("overlay")->position, (PhysicalPosition{170, 237}));
      EXPECT_EQ(f.shell.window("settings")->position, (PhysicalPosition{802, 237}));
      // Inner sizes leave out the room kept for the frame, 8 across and 40 down: 948 x 740 outside
      // is 940 x 700 inside.
      EXPECT_EQ(f.shell.window("settings")->inner_size, (PhysicalSize{940, 700}));
    } else {
      EXPECT_EQ(f.shell.window("overlay")->position, (PhysicalPosition{650, 237}));
      EXPECT_EQ(f.shell.window("settings")->position, (PhysicalPosition{1192, 237}));
      // The least outer width of 728 less the 8 for the frame; the height needs no cut.
      EXPECT_EQ(f.shell.window("settings")->inner_size, (PhysicalSize{720, 700}));
    }
  }
}

TEST(OverlaySettingsWindow, AFailedPlacementIsLoggedAndTheWindowStillOpens) {
  fakes::LogCapture log;
  Fixture f;
  ASSERT_TRUE(f.windows.show(false, false).has_value());
  // Armed after the summon, so that it is the placement of the settings window that meets the
  // failure.
  f.shell.fail_operation("current_monitor", "no monitors today");
  ASSERT_TRUE(f.windows.open_settings().has_value());
  EXPECT_TRUE(f.shell.window("settings")->visible);
  EXPECT_THAT(log.finish(), HasSubstr("WARN tavik_lib::overlay: settings.position.failed "
                                      "error=\"Desktop integration failed: no monitors today\""));
}

TEST(OverlayWindowsTheme, EachThemeAsksForItsVariantAndSystemForTheDesktops) {
  Fixture f;
  for (const auto& [theme, scheme] :
       {std::pair{Theme::Light, shell::ColorScheme::Light}, std::pair{Theme::Dark, shell::ColorScheme::Dark},
        std::pair{Theme::System, shell::ColorScheme::Desktop}}) {
    ASSERT_TRUE(f.windows.apply_theme(theme).has_value());
    EXPECT_EQ(f.shell.color_scheme(), scheme);
  }
}

// Placement and restoring may fail without failing the call, but focusing may not: its error is
// what the caller gets.
TEST(OverlaySettingsWindow, AFailedFocusIsReported) {
  Fixture f;
  f.shell.fail_operation("focus", "no focus today");
  EXPECT_EQ(f.windows.open_settings().error().message(), "Desktop integration failed: no focus today");
}

// Runs a self-test operation from another thread, as a command's task does, while this thread stands in for
// the main thread and runs what it posts.
template <typename Call>
auto from_task(Fixture& f, Call call) {
  // The async policy forces a real thread. A deferred call would never become ready, and the loop
  // below would spin for ever.
  auto answer = std::async(std::launch::async, std::move(call));
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) f.shell.run_posted();
  return answer.get();
}

TEST(OverlaySelfTestOperations, ShowAndHideTheOverlayWhereItStandsWithoutPlacementPolicyOrEvents) {
  Fixture f;
  auto state = *f.shell.window("overlay");
  // Lies to the right of both monitors, which end at 1920. An ordinary summon would move the
  // overlay from here, so an unchanged area further down proves that no placement took place.
  state.position = {2100, 200};
  state.inner_size = {620, 128};
  f.shell.set_window("overlay", state);

  EXPECT_TRUE(from_task(f, [&] { return f.windows.has_overlay(); }));
  EXPECT_EQ(from_task(f, [&] { return f.windows.overlay_visible(); }), false);
  ASSERT_TRUE(from_task(f, [&] { return f.windows.show_overlay_as_is(); }));
  EXPECT_EQ(from_task(f, [&] { return f.windows.overlay_visible(); }), true);
  ASSERT_TRUE(from_task(f, [&] { return f.windows.set_content_protection(true); }));
  const auto area = from_task(f, [&] { return f.windows.overlay_area(); });
  ASSERT_TRUE(area);
  EXPECT_EQ(std::tuple(area->x, area->y, area->width, area->height), std::tuple(2100, 200, 620u, 128u));
  ASSERT_TRUE(from_task(f, [&] { return f.windows.hide_overlay_quietly(); }));

  // The list is complete: no move, no taskbar or on-top policy and no focus. Content protection
  // appears only because it was asked for by its own call.
  EXPECT_THAT(f.overlay_operations(),
              ElementsAre(Op{"overlay", "show"}, Op{"overlay", "set_content_protection true"}, Op{"overlay", "hide"}));
  EXPECT_TRUE(f.shell.events().empty());
  // An ordinary summon would look up the foreground title; showing the overlay as it is leaves the
  // remembered one untouched.
  EXPECT_EQ(f.state.read_last_active_title(), std::nullopt);

  f.shell.remove_window("overlay");
  EXPECT_FALSE(from_task(f, [&] { return f.windows.has_overlay(); }));
  EXPECT_EQ(from_task(f, [&] { return f.windows.show_overlay_as_is(); }).error().message(),
            "Desktop integration failed: the overlay window is missing");
}

TEST(OverlaySelfTestOperations, AMainThreadThatDoesNotAnswerFailsTheOperationInsteadOfHoldingItForEver) {
  Fixture f;  // nothing runs the posted work
  // Called on the test's own thread, which is also the one that would run posted work, so the
  // answer can't come and the call has to return by its time limit.
  const auto visible = f.windows.overlay_visible();
  ASSERT_FALSE(visible);
  EXPECT_EQ(visible.error().message(), "Desktop integration failed: the window shell did not answer in time");
  // Runs whatever is still queued once the caller has given up, while the fixture is alive. Late
  // work must cope with nobody waiting for its answer.
  f.shell.run_posted();
}

}  // namespace
}  // namespace tavik::overlay
