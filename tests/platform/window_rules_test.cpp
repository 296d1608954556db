/*
 * Checks two decisions about windows that need no window system: whether a window may be listed as
 * readable, and what rectangle it takes up on screen. The first starts from facts that pass every
 * rule and spoils or alters them case by case, so a failure points at one rule. The second adds
 * frame borders to a client rectangle and takes shadows off it.
 */
#include "platform/window_rules.hpp"

#include <gtest/gtest.h>

namespace tavik::platform {
namespace {

// This must differ from the pid in readable(), or every case would count as a window of this
// process.
constexpr std::uint32_t kOwnPid = 4242;

// A window every rule lets through; each case changes one thing.
WindowFacts readable() {
  return {.viewable = true,
          .class_name = "Sketchpad",
          .pid = 77,
          .desktop = 0,
          .current_desktop = 0,
          .frame = {.x = 0, .y = 0, .width = 320, .height = 200}};
}

// Each call edits a fresh copy, so no case sees another's change. The lambdas take auto& because a
// copy would lose the edit.
template <typename Change>
WindowFacts with(Change change) {
  WindowFacts facts = readable();
  change(facts);
  return facts;
}

TEST(IsReadable, AppliesEachRule) {
  struct Case {
    const char* name;
    WindowFacts facts;
    bool expected;
  };
  // The base window has no title, and that alone rules out utility windows and tool bars but not
  // panels. The desktop is refused even with a title. 0xFFFFFFFF matches whichever desktop is
  // current, and an unknown pid or desktop lets the window through.
  const Case cases[] = {
      {"a plain window", readable(), true},
      {"not shown", with([](auto& w) { w.viewable = false; }), false},
      {"minimised, so unmapped, is still listed", with([](auto& w) { w.viewable = false, w.iconic = true; }), true},
      {"no class name", with([](auto& w) { w.class_name.clear(); }), false},
      {"a utility window without a title", with([](auto& w) { w.type = WindowType::Utility; }), false},
      {"a utility window with a title", with([](auto& w) { w.type = WindowType::Utility, w.titled = true; }), true},
      {"a tool bar without a title", with([](auto& w) { w.type = WindowType::Toolbar; }), false},
      {"a panel without a title", with([](auto& w) { w.type = WindowType::Dock; }), true},
      {"a window of this process", with([](auto& w) { w.pid = kOwnPid; }), false},
      {"a window of an unknown process", with([](auto& w) { w.pid.reset(); }), true},
      {"the desktop", with([](auto& w) { w.type = WindowType::Desktop, w.titled = true; }), false},
      {"on another desktop", with([](auto& w) { w.desktop = 2; }), false},
      {"on every desktop", with([](auto& w) { w.desktop = 0xFFFFFFFF, w.current_desktop = 3; }), true},
      {"no desktops at all", with([](auto& w) { w.desktop.reset(), w.current_desktop.reset(); }), true},
      {"a frame without height", with([](auto& w) { w.frame.height = 0; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_readable(c.facts, kOwnPid), c.expected) << c.name;
  }
}

TEST(FrameRectangle, GrowsByTheWindowManagersFrameAndShrinksByTheClientsShadow) {
  const Rect client{.x = 100, .y = 50, .width = 320, .height = 200};
  struct Case {
    const char* name;
    Extents frame;
    Extents shadow;
    Rect expected;
  };
  // The title bar case moves the origin to 100 - 1 and 50 - 24 and grows the size to 320 + 1 + 1
  // by 200 + 24 + 5. Shadows work the other way. Shadows of 200 + 200 exceed the width of 320, so
  // both sides become 0 instead of going negative, while the origin still moves to 300.
  const Case cases[] = {
      {"no frame", {}, {}, client},
      {"a title bar and borders",
       {.left = 1, .right = 1, .top = 24, .bottom = 5},
       {},
       {.x = 99, .y = 26, .width = 322, .height = 229}},
      {"a client that draws its own shadow",
       {},
       {.left = 10, .right = 10, .top = 8, .bottom = 12},
       {.x = 110, .y = 58, .width = 300, .height = 180}},
      {"a shadow that leaves nothing", {}, {.left = 200, .right = 200}, {.x = 300, .y = 50, .width = 0, .height = 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_rectangle(client, c.frame, c.shadow), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavik::platform
