/*
 * Tests how a screen read picks its window or monitor and what it reports, against a fake kit that
 * holds the windows and records the calls made to it. Where the choice matters, the image or the
 * recorded call tells which window was taken. The reads that succeed use images without pixels, so
 * no OCR engine is involved. The last test fixes the JSON form of the result.
 */
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_capture_kit.hpp"
#include "vision/screen.hpp"

namespace tavik::vision::screen {
namespace {

using fakes::FakeCaptureKit;
using platform::CapturedImage;

// A distinct image per window, so a test can tell which one was captured.
CapturedImage marker(std::uint8_t value) { return CapturedImage{1, 1, {value, value, value, 255}}; }

// The handle doubles as the grey value of the image, so handle 2 gives the pixel {2, 2, 2, 255}.
// Handles must stay below 256: 258 would be cut to 2 and look like another window.
FakeCaptureKit::Window window(platform::WindowHandle handle, std::string app_name, std::string title) {
  return {.handle = handle, .app_name = std::move(app_name), .title = std::move(title), .image = marker(handle)};
}

// A monitor with no pixels (which reads as no text without starting the engine).
FakeCaptureKit::Screen screen(std::string name, std::optional<std::string> capture_error = std::nullopt) {
  FakeCaptureKit::Screen made;
  made.monitor.name = std::move(name);
  made.monitor.height = 1080;
  made.capture_error = std::move(capture_error);
  return made;
}

TEST(IsOwnWindow, KnowsTheProgramByItsNameOrItsWindowTitles) {
  struct Case {
    std::string app_name;
    std::string title;
    bool own;
  };
  // Either text alone is enough, as the firefox row shows. The whole text has to match after
  // trimming, so "Tavik - Notes", tavik2.exe and a full path are not taken for the program, and
  // the trimming also covers Unicode spaces such as U+2003.
  const Case cases[] = {
      {" TAVIK.EXE ", "Anything", true},
      {"Tavik", "", true},
      {"tavik", "Notes", true},
      {"", "tavik settings", true},
      {"", "\u2003Tavik\t", true},
      {"", "Tavik - Notes", false},
      {"tavik2.exe", "", false},
      {"/usr/bin/tavik.exe", "", false},
      {"", "", false},
      {"tav\u0130k", "", false},  // only ASCII letters fold
      {"firefox", "Tavik Settings", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_window(c.app_name, c.title), c.own) << c.app_name << " / " << c.title;
}

TEST(CaptureWindowMatching, ChoosesTheFirstReadableWindowWhoseNameOrTitleHoldsThePattern) {
  struct Case {
    const char* name;
    std::vector<FakeCaptureKit::Window> windows;
    std::string pattern;
    std::uint8_t captured;  // the handle whose pixels come back
  };
  // Stands first in its list and would match by name, so window 2 can only be the answer if
  // minimised windows are passed over.
  FakeCaptureKit::Window minimised = window(1, "Editor", "notes.txt");
  minimised.minimised = true;
  // The name fails to read but the title still holds the pattern, so the failure must not rule the
  // window out.
  FakeCaptureKit::Window unreadable_name = window(2, "", "Editor help");
  unreadable_name.app_name_error = "BadWindow";
  const Case cases[] = {
      {"application name", {window(1, "Terminal", "build"), window(2, "Editor", "notes")}, "editor", 2},
      {"title when the name does not hold it", {window(1, "Terminal", "build log")}, "LOG", 1},
      {"the first of two matches wins", {window(1, "Editor", "a"), window(2, "Editor", "b")}, "editor", 1},
      {"the pattern is trimmed, its case ignored", {window(3, "Calendar", "Week")}, "  WEEK\t", 3},
      {"minimised windows are skipped", {minimised, window(2, "Editor", "b")}, "editor", 2},
      {"own windows are skipped", {window(1, "tavik", "Editor"), window(2, "Editor", "x")}, "editor", 2},
      {"a failed name read counts as empty", {unreadable_name}, "help", 2},
      {"case beyond ASCII", {window(4, "\u00c9DITEUR", "")}, "\u00e9diteur", 4},
  };
  for (const Case& c : cases) {
    FakeCaptureKit kit;
    kit.windows = c.windows;
    // The last window is in front, which shows that the pattern decides and not the focus: with
    // two editors, 2 is in front and 1 is still expected.
    kit.foreground = c.windows.back().handle;
    const auto found = capture_window_matching(kit, c.pattern);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message();
    // The pixels carry the handle, so equal images mean that the expected window was captured.
    EXPECT_EQ(found->image, marker(c.captured)) << c.name;
  }
}

TEST(CaptureWindow, LeavesUnreadableOrEmptyTextsAbsentAndKeepsTheRestAsRead) {
  FakeCaptureKit kit;
  // The spaces round the name are kept: trimming serves comparison only. The empty title comes
  // back as absent, not as an empty string.
  FakeCaptureKit::Window untitled = window(1, " Editor ", "");
  FakeCaptureKit::Window nameless = window(2, "", " Notes ");
  // An unreadable name leaves that one field absent and does not fail the capture.
  nameless.app_name_error = "no process";
  kit.windows = {untitled, nameless};

  const auto first = capture_window(kit, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->app_name, " Editor ");
  EXPECT_EQ(first->title, std::nullopt);
  const auto second = capture_window(kit, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->app_name, std::nullopt);
  EXPECT_EQ(second->title, " Notes ");
}

TEST(ReadTarget, LastActivePrefersTheWindowTitledExactlyAsRememberedThenASubstringThenTheForeground) {
  struct Case {
    const char* name;
    std::optional<std::string> remembered;
    std::uint8_t captured;
  };
  // Window 1's title only contains "Inbox"; window 3 is titled exactly so, in other case; 4 is in front.
  const Case cases[] = {
      {"exact title, case ignored, before an earlier substring", "  INBOX ", 3},
      {"substring when no title is equal", "Inbox - Mail", 2},
      {"foreground when nothing matches", "Spreadsheet", 4},
      {"foreground without a remembered title", std::nullopt, 4},
      {"foreground for a blank remembered title", " \u3000", 4},
  };
  // For "  INBOX " the trimmed text is found in the titles of windows 1, 2 and 3, but only 3
  // equals it, so 3 wins although 1 is listed earlier. "Inbox - Mail" equals none and is contained
  // in 2 alone. U+3000 is trimmed away as a space; taken as a pattern, the empty rest would be
  // contained in window 1's title already.
  for (const Case& c : cases) {
    FakeCaptureKit kit;
    kit.windows = {window(1, "Mail", "Drafts (Inbox)"), window(2, "Mail", "Inbox - Mail - Work"),
                   window(3, "Mail", "inbox"), window(4, "Terminal", "shell")};
    kit.foreground = 4;
    // An empty image reads as no text without starting the engine, so only the choice of window is seen.
    for (auto& w : kit.windows) w.image = CapturedImage{0, w.handle, {}};
    const auto read = read_target(kit, capture::LastActive{}, c.remembered);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    EXPECT_TRUE(kit.was_called("capture_window_pixels " + std::to_string(c.captured))) << c.name;
    // Handles run from 1 in list order, so handle n sits at index n - 1.
    EXPECT_EQ(read->window_title, kit.windows[c.captured - 1].title) << c.name;
    EXPECT_EQ(read->target, "last active window");
    EXPECT_EQ(read->text, "");
    EXPECT_EQ(read->line_count, 0u);
  }
}

TEST(ReadTarget, AnswersEachFailureWithItsOwnKindAndText) {
  struct Case {
    const char* name;
    CaptureTarget target;
    std::optional<std::string> remembered;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*arrange)(FakeCaptureKit&);
    ErrorKind kind;
    std::string message;
  };
  // One foreign window and one of the program's own, with none in front. The rows that use it
  // reach the search and fail there, not at the listing.
  const auto two_windows = [](FakeCaptureKit& kit) {
    kit.windows = {window(1, "Terminal", "build"), window(2, "tavik", "Tavik")};
  };
  // The rows follow a read from its input to the capture, and a stage that fails has its own
  // message. A pattern is quoted as stored, which is why " Mail " leaves two spaces after
  // "matches", and a long one is cut to 40 characters and an ellipsis. When the window list cannot
  // be read, the result is a Platform error even for the last active window, not the NotFound of
  // an undecided choice.
  const Case cases[] = {
      {"blank pattern", capture::Named{" \t "}, std::nullopt, [](FakeCaptureKit&) {}, ErrorKind::InvalidInput,
       "No window name is set. Choose one in Settings, Listen."},
      {"named, list fails", capture::Named{"x"}, std::nullopt,
       [](FakeCaptureKit& kit) { kit.window_list_error = "no window manager"; }, ErrorKind::Platform,
       "Desktop integration failed: could not list windows: no window manager"},
      {"named, nothing matches, pattern shown as stored", capture::Named{" Mail "}, std::nullopt, two_windows,
       ErrorKind::NotFound,
       "Not found: No open window matches  Mail . Check the name in Settings, or open that window."},
      {"named, only our own window matches", capture::Named{"tavik"}, std::nullopt, two_windows, ErrorKind::NotFound,
       "Not found: No open window matches tavik. Check the name in Settings, or open that window."},
      {"named, ten megabytes match nothing and are quoted short",
       capture::Named{std::string(std::size_t{10} << 20, 'w')}, std::nullopt, two_windows, ErrorKind::NotFound,
       "Not found: No open window matches " + std::string(40, 'w') +
           "\u2026. Check the name in Settings, or open that window."},
      {"named, capture fails", capture::Named{"term"}, std::nullopt,
       [](FakeCaptureKit& kit) {
         // "term" is found in "Terminal", so the window is chosen and the error can only come from
         // the capture.
         kit.windows = {window(1, "Terminal", "build")};
         kit.windows[0].capture_error = "BadMatch";
       },
       ErrorKind::Platform, "Desktop integration failed: could not capture the window: BadMatch"},
      {"last active, foreground is ours", capture::LastActive{}, "Tavik",
       [](FakeCaptureKit& kit) {
         // The remembered title equals this window's title and the window is also in front, yet
         // both ways to it are closed because it is the program's own.
         kit.windows = {window(1, "tavik", "Tavik")};
         kit.foreground = 1;
       },
       ErrorKind::NotFound, "Not found: Could not tell which window to read. Pin one in Settings, Listen."},
      {"last active, no foreground", capture::LastActive{}, std::nullopt, two_windows, ErrorKind::NotFound,
       "Not found: Could not tell which window to read. Pin one in Settings, Listen."},
      {"last active, foreground not listed", capture::LastActive{}, std::nullopt,
       [](FakeCaptureKit& kit) {
         // The foreground handle 9 is not in the list. The read then gives up and does not settle
         // for the Terminal window that is.
         kit.windows = {window(1, "Terminal", "build")};
         kit.foreground = 9;
       },
       ErrorKind::NotFound, "Not found: Could not tell which window to read. Pin one in Settings, Listen."},
      {"last active, list fails in both stages", capture::LastActive{}, "build",
       [](FakeCaptureKit& kit) { kit.window_list_error = "connection lost"; }, ErrorKind::Platform,
       "Desktop integration failed: could not list windows: connection lost"},
      {"full screen, list fails", capture::FullScreen{}, std::nullopt,
       [](FakeCaptureKit& kit) { kit.monitor_list_error = "no RandR"; }, ErrorKind::Platform,
       "Desktop integration failed: could not list displays: no RandR"},
      {"full screen, no monitor", capture::FullScreen{}, std::nullopt, [](FakeCaptureKit&) {}, ErrorKind::Platform,
       "Desktop integration failed: no display was found to capture"},
      {"full screen, capture fails", capture::FullScreen{}, std::nullopt,
       [](FakeCaptureKit& kit) { kit.screens.push_back(screen("A", "BadDrawable")); }, ErrorKind::Platform,
       "Desktop integration failed: could not capture the screen: BadDrawable"},
  };
  for (const Case& c : cases) {
    FakeCaptureKit kit;
    // Sets up the fake before the read; rows with an empty arrangement run against a kit without
    // windows or monitors.
    c.arrange(kit);
    const auto read = read_target(kit, c.target, c.remembered);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }
}

TEST(ReadTarget, ABlankPatternFailsWithoutListingWindows) {
  FakeCaptureKit kit;
  EXPECT_FALSE(read_target(kit, capture::Named{"   "}, std::nullopt).has_value());
  // The call record is empty, so the pattern is refused before the kit is asked for anything.
  EXPECT_TRUE(kit.calls().empty());
}

TEST(ReadTarget, FullScreenReadsTheFirstListedMonitorWithoutNames) {
  FakeCaptureKit kit;
  // Listed first on purpose: the order of the list decides, not the place of the monitor on the
  // desktop.
  kit.screens.push_back(screen("RIGHT"));
  kit.screens.push_back(screen("LEFT"));
  // A remembered title is passed although it has no bearing on a full screen read, and the names
  // below stay absent all the same.
  const auto read = read_target(kit, capture::FullScreen{}, "Editor");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(kit.was_called("capture_monitor_image RIGHT"));
  EXPECT_FALSE(kit.was_called("capture_monitor_image LEFT"));
  EXPECT_EQ(read->target, "full screen");
  EXPECT_EQ(read->app_name, std::nullopt);
  EXPECT_EQ(read->window_title, std::nullopt);
  EXPECT_EQ(read->text, "");
}

TEST(ReadTarget, AStoppedReadEndsCancelledBeforeItCaptures) {
  FakeCaptureKit kit;
  // The window fits the pattern, so without the stop the read would find it; the error can then
  // only stem from the stop.
  kit.windows = {window(1, "Editor", "notes")};
  std::stop_source stop;
  // Requested before the read begins, so the outcome does not depend on timing.
  stop.request_stop();
  const auto read = read_target(kit, capture::Named{"editor"}, std::nullopt, stop.get_token());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(kit.was_called("capture_window_pixels"));
}

TEST(ScreenContextJson, WritesTheKeysInTheCommandsOrderWithAbsentTextsAsNull) {
  // The doubled and leading spaces must come through unchanged, since the JSON carries the texts
  // as they were read.
  const ScreenContext window{.target = "window matching  Mail ",
                             .text = "  Inbox",
                             .app_name = "Mail",
                             .window_title = "Inbox",
                             .line_count = 3,
                             .duration_ms = 41};
  // Compared as text and not as parsed JSON, so the order of the keys counts too: the text comes
  // after the two names, although the struct is filled with it before them.
  EXPECT_EQ(to_json(window).dump(),
            R"({"target":"window matching  Mail ","appName":"Mail","windowTitle":"Inbox","text":"  Inbox",)"
            R"("lineCount":3,"durationMs":41})");
  // Absent names turn into null, while the empty text stays an empty string, so a reader of the
  // JSON can tell "no window" from "nothing read". The numbers left out are written as 0.
  const ScreenContext screen{.target = "full screen", .text = ""};
  EXPECT_EQ(to_json(screen).dump(),
            R"({"target":"full screen","appName":null,"windowTitle":null,"text":"","lineCount":0,"durationMs":0})");
}

}  // namespace
}  // namespace tavik::vision::screen
