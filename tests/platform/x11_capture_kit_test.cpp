// The X11 capture kit against a private X server run by a window manager: which windows it offers, what it
// says of them, the monitors, and the pixels it reads.
#include "platform/x11_capture_kit.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/x11_session.hpp"
#include "support/x11_test_window.hpp"

namespace tavik::platform {
namespace {

using test::in_x11_session;
using test::rerun_in_x11_session;
using test::run_program;
using test::TestWindow;
using test::X11Display;
using test::X11TestClient;

// Not about time: a loaded machine can take a while to send a full screen.
constexpr std::chrono::milliseconds kPatient{10'000};
// A process that owns no window here, so the test's own windows count as another program's.
constexpr std::uint32_t kSomeOtherProcess = 1;

// Process 1 stands in for the kit's own process. A kit left with its default own_pid lists none of
// the windows this test process creates, as the end of the first test checks, so tests that need
// their windows listed take their kit from here.
std::unique_ptr<CaptureKit> kit_for_other_windows() {
  return x11_capture_kit({.answer_limit = kPatient, .own_pid = kSomeOtherProcess});
}

// A kit for each way of reading pixels: through shared memory, and in the server's replies.
struct Way {
  // Shown through SCOPED_TRACE, so a failure tells which way of reading produced it.
  const char* name;
  std::unique_ptr<CaptureKit> kit;
};
// Way holds a unique_ptr and can only be moved, so the entries are pushed one by one: a vector's
// initializer list would have to copy them.
std::vector<Way> both_ways() {
  std::vector<Way> ways;
  ways.push_back({"shared memory", kit_for_other_windows()});
  ways.push_back(
      {"replies", x11_capture_kit({.answer_limit = kPatient, .own_pid = kSomeOtherProcess, .shared_memory = false})});
  return ways;
}

// True only when the program could be run and exited with 0. That does not show that the window
// manager has acted yet, so the minimise and move requests below are followed by `eventually`.
bool xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto done = run_program(argv);
  return done && done->exit_status == 0;
}

// Six distinct colours, each channel different, so a swapped channel or a shifted pixel shows.
const std::vector<std::vector<std::uint32_t>> kTile = {
    {0x123456, 0xA0B0C0, 0xFF0080},
    {0x00FF7F, 0x7F00FF, 0xC8641E},
};

// Splits 0xRRGGBB into bytes in the order red, green, blue, alpha; each cast keeps the low eight
// bits. 0xC8641E gives {200, 100, 30, 255}. The fixed 255 means a captured pixel must also be
// fully opaque to match.
std::array<std::uint8_t, 4> rgba(std::uint32_t colour) {
  return {std::uint8_t(colour >> 16), std::uint8_t(colour >> 8), std::uint8_t(colour), 255};
}

// Rows follow each other without padding, four bytes to a pixel: in an image 121 wide, pixel (2,
// 1) starts at byte (1 * 121 + 2) * 4 = 492. Nothing is checked here, so the caller must pass a
// position inside the image.
std::array<std::uint8_t, 4> pixel(const CapturedImage& image, std::int64_t x, std::int64_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Every pixel of the window's client area that the image holds, with the client's top-left corner at
// (left, top) of the image (which may be negative when the image starts inside the client), is the tile's.
void expect_tile(const CapturedImage& image, std::int64_t left, std::int64_t top, std::uint16_t width,
                 std::uint16_t height) {
  // Has to hold before any pixel is read, since `pixel` indexes the buffer unchecked. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
  int wrong = 0;
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      const std::int64_t ix = left + x;
      const std::int64_t iy = top + y;
      // Client pixels outside the image are skipped while the tile keeps counting from the
      // client's corner. With left = -5, client columns 0 to 4 are passed over and column 5 is
      // compared with image column 0, still expecting tile column 5 % 3 = 2.
      if (ix < 0 || iy < 0 || ix >= image.width || iy >= image.height) continue;
      // The tile repeats from the client's top-left corner: client pixel (4, 3) falls on row 1,
      // column 1 of kTile, 0x7F00FF.
      const auto expected = rgba(kTile[y % kTile.size()][x % kTile[0].size()]);
      // The count goes up only on a mismatch, because && evaluates it second. The first three are
      // reported one by one, so a shifted image does not print thousands of lines; the total is
      // checked at the end.
      if (pixel(image, ix, iy) != expected && ++wrong <= 3) {
        ADD_FAILURE() << "client pixel (" << x << ", " << y << ") differs";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Asks until `done` holds, for a few seconds at most: the window manager acts on requests in its own time.
template <typename Done>
bool eventually(Done done) {
  // The steady clock is not moved by changes to the system time. The condition is tried before the
  // deadline is looked at, so it runs at least once, and a state already reached returns without
  // sleeping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(X11CaptureKit, ListsTheReadableWindowsTopmostFirst) {
  // The rest of the body runs only inside a session; anywhere else the test hands over to the
  // rerun and returns.
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const auto kit = kit_for_other_windows();

  const std::uint32_t report = client.create_window({.titles = {.net_wm_name = "Report"}});
  // Same type as the palette below but without a title: the title alone decides that one is listed
  // and the other is not.
  const std::uint32_t untitled_utility = client.create_window({.type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  const std::uint32_t palette =
      client.create_window({.titles = {.net_wm_name = "Palette"}, .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  const std::uint32_t desktop =
      client.create_window({.titles = {.net_wm_name = "Desktop"}, .type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  const std::uint32_t classless = client.create_window({.titles = {.net_wm_name = "No class"}, .wm_class = {}});
  const std::uint32_t never_shown = client.create_window({.titles = {.net_wm_name = "Hidden"}, .mapped = false});
  const std::uint32_t withdrawn = client.create_window({.titles = {.net_wm_name = "Withdrawn"}});
  // Shown first and then unmapped, unlike the window above that was never mapped. Both must stay
  // out of the list.
  client.unmap_window(withdrawn);
  const std::uint32_t minimised = client.create_window({.titles = {.net_wm_name = "Minimised"}});
  ASSERT_TRUE(xdotool({"windowminimize", std::to_string(minimised)}));
  // Without this wait the list could be read while the window still counts as a normal one, and
  // the test would not show that minimised windows stay listed.
  ASSERT_TRUE(eventually([&] { return kit->is_minimised(minimised); }));
  const std::uint32_t elsewhere = client.create_window({.titles = {.net_wm_name = "On desktop 2"}});
  // Desktops are numbered from 0, so 1 is the second desktop.
  ASSERT_TRUE(xdotool({"set_desktop_for_window", std::to_string(elsewhere), "1"}));
  const std::uint32_t panel = client.create_window({.type = "_NET_WM_WINDOW_TYPE_DOCK", .height = 30});
  // The report was created first, so finding it directly below the panel shows that the list
  // follows stacking, not creation.
  ASSERT_TRUE(client.activate(report));  // raised above the others

  const auto listed = kit->enumerate_windows();
  ASSERT_TRUE(listed) << listed.error().text;
  // Guards the two at() calls below, which would throw on a shorter list.
  ASSERT_GE(listed->size(), 2u);
  EXPECT_EQ(listed->at(0), panel) << "the window manager keeps panels above windows";
  EXPECT_EQ(listed->at(1), report) << "then the window raised last";
  auto sorted = *listed;
  // Only the first two places are fixed by the test. Both lists are sorted so that the rest is
  // compared without regard to order, while a missing, extra or repeated window still fails.
  std::ranges::sort(sorted);
  std::vector<WindowHandle> expected{report, palette, minimised, panel};
  std::ranges::sort(expected);
  EXPECT_EQ(sorted, expected) << "left out: a utility window without a title " << untitled_utility << ", the desktop "
                              << desktop << ", a window without a class " << classless << ", windows never shown "
                              << never_shown << " or withdrawn " << withdrawn << ", one on another desktop "
                              << elsewhere;

  EXPECT_FALSE(kit->is_minimised(report));
  EXPECT_EQ(kit->foreground_window(), report);

  // The same windows are still there; only own_pid differs from the kit above, so an empty list
  // comes from that alone.
  const auto own = x11_capture_kit({.answer_limit = kPatient})->enumerate_windows();
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(*own, std::vector<WindowHandle>{}) << "every window here belongs to this process";
}

// The kernel keeps at most 15 characters of a process name here, so the expected name is read from
// the same place instead of being written out. getline drops the trailing newline.
std::string own_process_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(X11CaptureKit, ReadsTitlesAndApplicationNames) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const auto kit = kit_for_other_windows();

  struct Case {
    const char* name;
    TestWindow window;
    std::string title;
    std::string app_name;
  };
  // The WM_NAME case sends é as the single Latin-1 byte 0xE9 and expects it back as UTF-8. Its
  // class is written as two literals because B and a are hex digits and would otherwise be read as
  // part of the \x escape. The window that claims process 1 must still be named after this
  // process.
  const Case cases[] = {
      {"a class names the application",
       {.titles = {.net_wm_name = "Quarterly report — Résumé"}, .wm_class = "Ledger"},
       "Quarterly report — Résumé",
       "Ledger"},
      {"WM_NAME when there is no _NET_WM_NAME",
       {.titles = {.wm_name = "Caf\xE9"},
        .wm_class = "Caf\xE9"
                    "Bar"},
       "Café",
       "CaféBar"},
      {"without a class, the process named by the server",
       {.titles = {.net_wm_name = "Notes"}, .wm_class = {}},
       "Notes",
       own_process_name()},
      {"without a class, not the process the window claims",
       {.titles = {.net_wm_name = "Claims"}, .wm_class = {}, .net_wm_pid = kSomeOtherProcess},
       "Claims",
       own_process_name()},
      {"no title", {.wm_class = "Sketchpad"}, "", "Sketchpad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t window = client.create_window(c.window);
    const auto title = kit->get_window_title(window);
    // A window without a title is a success with an empty string; an error is kept for cases such
    // as the destroyed window below.
    ASSERT_TRUE(title) << title.error().text;
    EXPECT_EQ(*title, c.title);
    const auto app_name = kit->get_window_app_name(window);
    ASSERT_TRUE(app_name) << app_name.error().text;
    EXPECT_EQ(*app_name, c.app_name);
  }

  const std::uint32_t gone = client.create_window({.titles = {.net_wm_name = "Closed"}});
  client.destroy_window(gone);
  EXPECT_EQ(kit->get_window_title(gone).error().text, "the window no longer exists");
  EXPECT_EQ(kit->get_window_app_name(gone).error().text, "the window no longer exists");
  EXPECT_EQ(kit->capture_window_pixels(gone).error().text, "the window no longer exists");
  // This call returns a plain bool with no room for a reason, so a window that is gone simply
  // counts as not minimised.
  EXPECT_FALSE(kit->is_minimised(gone));
}

TEST(X11CaptureKit, CapturesAWindowWithItsFrameAsOnScreen) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const auto kit = kit_for_other_windows();

  // Neither size is a multiple of the tile's 3 by 2, so the last column and the last row end
  // partway through a tile: 121 = 40 * 3 + 1 and 77 = 38 * 2 + 1.
  const std::uint16_t width = 121;
  const std::uint16_t height = 77;
  const std::uint32_t window =
      client.create_window({.titles = {.net_wm_name = "Swatches"}, .width = width, .height = height, .tile = kTile});
  ASSERT_TRUE(client.activate(window));
  const auto extents = client.frame_extents(window);
  // With no frame, the size checks below could not tell a capture of the whole frame from one of
  // the client area alone.
  ASSERT_GT(extents.top, 0u) << "openbox draws a title bar";

  // Kept in a variable because the same two kits capture again after the window has moved.
  const auto ways = both_ways();
  for (const auto& [way, kit] : ways) {
    SCOPED_TRACE(way);
    const auto image = kit->capture_window_pixels(window);
    ASSERT_TRUE(image) << image.error().text;
    EXPECT_EQ(image->width, width + extents.left + extents.right);
    EXPECT_EQ(image->height, height + extents.top + extents.bottom);
    expect_tile(*image, extents.left, extents.top, width, height);
  }

  // Part of the window beyond the right edge of the screen: only what shows is read.
  ASSERT_TRUE(xdotool({"windowmove", std::to_string(window), "1860", "300"}));
  // A position that cannot be read becomes (0, 0) and counts as not yet moved, so the poll goes
  // on.
  ASSERT_TRUE(eventually([&] { return client.position(window).value_or(std::pair(0, 0)).first >= 1860; }));
  const auto placed = client.position(window);
  ASSERT_TRUE(placed);
  // The position is that of the client area, so the left border is taken off to find where the
  // captured image starts. With borders of 1 pixel and the client at 1861, the frame spans 1860 to
  // 1983 and the image is 1920 - 1860 = 60 wide.
  const std::int64_t frame_left = placed->first - std::int64_t{extents.left};
  ASSERT_LT(frame_left, 1920);
  ASSERT_GT(frame_left + width + extents.left + extents.right, 1920) << "the window did not move past the edge";
  for (const auto& [way, kit] : ways) {
    SCOPED_TRACE(way);
    const auto partly = kit->capture_window_pixels(window);
    ASSERT_TRUE(partly) << partly.error().text;
    EXPECT_EQ(partly->width, 1920 - frame_left);
    EXPECT_EQ(partly->height, height + extents.top + extents.bottom);
    // The full client size is passed again; expect_tile skips the columns that fall past the
    // narrower image.
    expect_tile(*partly, extents.left, extents.top, width, height);
  }

  ASSERT_TRUE(xdotool({"windowminimize", std::to_string(window)}));
  // The request returns before the window is minimised, and a capture made too early would still
  // succeed.
  ASSERT_TRUE(eventually([&] { return kit->is_minimised(window); }));
  const auto minimised = kit->capture_window_pixels(window);
  ASSERT_FALSE(minimised);
  EXPECT_EQ(minimised.error().text, "Capture window failed") << "a minimised window shows nothing to read";
}

// Names an area of the screen a monitor, as a multi-head set-up would (RandR 1.5).
void add_monitor(const std::string& name, const std::string& geometry) {
  // The geometry reads width/millimetres x height/millimetres + x + y: "960/254x1080/286+960+0" is
  // 960 by 1080 pixels starting at x = 960. The last argument, none, ties the monitor to no
  // output.
  const auto done = run_program({"xrandr", "--setmonitor", name, geometry, "none"});
  EXPECT_TRUE(done && done->exit_status == 0) << "xrandr refused the monitor " << name;
}

TEST(X11CaptureKit, ListsMonitorsInTheServersOrderAndCapturesEach) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const auto kit = kit_for_other_windows();

  const std::uint32_t window = client.create_window({.titles = {.net_wm_name = "Swatches"}, .tile = kTile});
  // At x = 1200 a window 320 wide ends near 1520, so it lies wholly in the right half, which is
  // later captured as a monitor of its own.
  ASSERT_TRUE(xdotool({"windowmove", std::to_string(window), "1200", "300"}));
  ASSERT_TRUE(eventually([&] { return client.position(window).value_or(std::pair(0, 0)).first >= 1200; }));
  ASSERT_TRUE(client.activate(window));
  const auto placed = client.position(window);
  ASSERT_TRUE(placed);

  const auto one = kit->enumerate_monitors();
  ASSERT_TRUE(one) << one.error().text;
  const Monitor screen{.x = 0, .y = 0, .width = 1920, .height = 1080, .name = "screen"};
  // Before any monitor is added, the whole screen is offered as a single one.
  EXPECT_EQ(*one, std::vector<Monitor>{screen});
  for (const auto& [way, any_kit] : both_ways()) {
    SCOPED_TRACE(way);
    const auto whole = any_kit->capture_monitor_image(screen);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->width, 1920u);
    EXPECT_EQ(whole->height, 1080u);
    expect_tile(*whole, placed->first, placed->second, 320, 200);
  }

  // RIGHT is added before LEFT, so the order expected below matches neither a sort by name nor one
  // by position.
  add_monitor("RIGHT", "960/254x1080/286+960+0");
  add_monitor("LEFT", "960/254x1080/286+0+0");
  const auto three = kit->enumerate_monitors();
  ASSERT_TRUE(three) << three.error().text;
  const Monitor right{.x = 960, .y = 0, .width = 960, .height = 1080, .name = "RIGHT"};
  const Monitor left{.x = 0, .y = 0, .width = 960, .height = 1080, .name = "LEFT"};
  EXPECT_EQ(*three, (std::vector<Monitor>{right, left, screen})) << "in the order the server keeps them";
  const auto right_half = kit->capture_monitor_image(right);
  ASSERT_TRUE(right_half) << right_half.error().text;
  EXPECT_EQ(right_half->width, 960u);
  EXPECT_EQ(right_half->height, 1080u);
  // The image starts at screen column 960, so the client's place in it is shifted by that much: a
  // client at x = 1200 begins at column 240.
  expect_tile(*right_half, placed->first - 960, placed->second, 320, 200);

  // The screen's columns run from 0 to 1919, so this monitor starts on the first one past the edge
  // and shares no pixel with it.
  const auto outside = kit->capture_monitor_image({.x = 1920, .y = 0, .width = 800, .height = 600, .name = "gone"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "the monitor lies outside the screen");
}

TEST(X11CaptureKit, ServesSeveralThreadsAtOnce) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  X11TestClient client;
  const std::uint32_t window = client.create_window({.titles = {.net_wm_name = "Shared"}, .tile = kTile});
  const auto kit = kit_for_other_windows();

  std::atomic<int> failures = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // All threads share the one kit, so its calls overlap. They only raise an atomic count, and
    // the test's own thread checks it afterwards.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const auto windows = kit->enumerate_windows();
        const auto image = kit->capture_window_pixels(window);
        const auto title = kit->get_window_title(window);
        // The window created above is the only one, so each list must hold exactly one entry,
        // whatever the other threads are asking for.
        if (!windows || windows->size() != 1 || !image || image->width == 0 || title != "Shared") ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so every round has finished before the count is read.
  threads.clear();
  EXPECT_EQ(failures, 0);
}

// Needs no session, because no case here reaches a server.
TEST(X11CaptureKit, WithoutAnXServerEveryOperationGivesTheReason) {
  const std::string unused = test::unused_display();
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, "no X display is named in DISPLAY"},
      {"", "no X display is named in DISPLAY"},
      {unused, "could not connect to the X display " + unused + " (xcb error 1)"},
  };
  // Built once, before DISPLAY is changed, and used for all cases: the differing reasons show that
  // the variable is read when an operation runs, not when the kit is made.
  const auto kit = x11_capture_kit({.answer_limit = kPatient});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    fakes::ScopedEnv environment("DISPLAY", c.display);
    EXPECT_EQ(kit->enumerate_windows().error().text, c.reason);
    EXPECT_EQ(kit->get_window_title(0x200001).error().text, c.reason);
    EXPECT_EQ(kit->get_window_app_name(0x200001).error().text, c.reason);
    EXPECT_EQ(kit->enumerate_monitors().error().text, c.reason);
    EXPECT_EQ(kit->capture_monitor_image({.width = 1920, .height = 1080}).error().text, c.reason);
    EXPECT_EQ(kit->capture_window_pixels(0x200001).error().text, c.reason);
    // These two calls carry no error text; without a server they answer false and no window.
    EXPECT_FALSE(kit->is_minimised(0x200001));
    EXPECT_EQ(kit->foreground_window(), std::nullopt);
  }
}

TEST(X11CaptureKit, AServerThatWentAwayGivesAnErrorAndTheNextOneIsUsed) {
  if (!in_x11_session()) return rerun_in_x11_session();
  const auto kit = kit_for_other_windows();
  {
    X11Display first;
    ASSERT_TRUE(first.ready());
    // Makes the kit connect while the server is alive, so that the kill below breaks a connection
    // already in use.
    ASSERT_TRUE(kit->enumerate_monitors());
    const pid_t server = test::x_server_pid();
    // kill() with 0 or a negative number signals whole groups of processes, so the pid must be a
    // real one before it is used.
    ASSERT_GT(server, 0);
    kill(server, SIGKILL);
    // DISPLAY still names the dead server.
    const auto windows = kit->enumerate_windows();
    ASSERT_FALSE(windows);
    EXPECT_FALSE(windows.error().text.empty());
    EXPECT_FALSE(kit->capture_monitor_image({.width = 1920, .height = 1080}));
  }
  X11Display second;
  ASSERT_TRUE(second.ready());
  X11TestClient client;
  const std::uint32_t window = client.create_window({.titles = {.net_wm_name = "On the second server"}});
  // The kit is the one that lost its first server; it has to connect anew and list only what the
  // second server holds.
  const auto windows = kit->enumerate_windows();
  ASSERT_TRUE(windows) << windows.error().text;
  EXPECT_EQ(*windows, std::vector<WindowHandle>{window});
}

TEST(X11CaptureKit, AServerThatStoppedAnsweringGivesAnErrorInsteadOfHolding) {
  if (!in_x11_session()) return rerun_in_x11_session();
  X11Display display;
  ASSERT_TRUE(display.ready());
  // A short limit in place of kPatient, because this test waits until it runs out.
  const auto kit = x11_capture_kit({.answer_limit = std::chrono::milliseconds(500), .own_pid = kSomeOtherProcess});
  // The connection exists before the server is stopped, so the first timeout below is that of a
  // request on an open connection.
  ASSERT_TRUE(kit->enumerate_monitors());

  // A small area, so the figure is about the server, not the size of the image.
  const Monitor corner{.x = 0, .y = 0, .width = 100, .height = 100, .name = "corner"};
  // A stopped process keeps its sockets open, so nothing reports a broken connection and only the
  // time limit can end the wait.
  test::StoppedProcess stopped(test::x_server_pid());
  const auto image = kit->capture_monitor_image(corner);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text, "the X server did not answer in time");
  const auto windows = kit->enumerate_windows();
  ASSERT_FALSE(windows) << "connecting again waits no longer";
  EXPECT_EQ(windows.error().text, "the X server did not answer in time");
  // The server must run again before the next capture, which uses the same kit and shows that
  // earlier timeouts do not leave it unusable.
  stopped.resume();
  const auto again = kit->capture_monitor_image(corner);
  EXPECT_TRUE(again) << "a new connection once the server answers again: " << again.error().text;
}

}  // namespace
}  // namespace tavik::platform
