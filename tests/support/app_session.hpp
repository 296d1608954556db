#pragma once

// Helpers for tests that run the real program inside an X11 session (see x11_session.hpp): the program
// itself, its log, the desktop tools that look at its windows and press its keys.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/x11_session.hpp"

namespace tavik::test {

// Polls `done` every 20 ms; true when it held within the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The program under test, its output in a file; killed when the test leaves without having ended it.
class Program {
 public:
  Program(const std::string& binary, const std::string& output, const std::vector<std::string>& arguments = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends the signal and waits (bounded) for the end; the exit status, or nothing when it did not end.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// A file's bytes, or every file of a folder concatenated: the program's log, whatever it rolled over to.
std::string read_all(const std::filesystem::path& place);

// The standard output of a tool run to its end; empty when it could not run.
std::string output_of(const std::vector<std::string>& argv);
// Whether a tool ran and exited with 0.
bool succeeds(const std::vector<std::string>& argv);

std::string last_line(const std::string& text);

// Whether a process other than the display's is still a child of this one; ended ones are reaped.
bool only_the_display_left();

// The overlay once it is on screen: the one viewable top-level window titled "Tavik"; empty while there is none.
std::string visible_overlay();
// "IsViewable", "IsUnMapped"... as xwininfo reports it.
std::string map_state(const std::string& window);

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// Where a window is on the screen; nothing when the window manager does not know it.
std::optional<Geometry> geometry_of(const std::string& window);
int height_of(const std::string& window);
// Where the window's own pixels are on the screen, its frame left out, as the X server reports it: for a
// window the window manager decorates, geometry_of's position is not that of the window's pixels.
std::optional<Geometry> area_on_screen(const std::string& window);

// The screen's pixels where a window is, as the user sees them (through the compositor when one runs), saved
// as a PNG file; its folder is created.
bool save_screenshot(const std::string& window, const std::filesystem::path& file);
// The whole screen, saved the same way.
bool save_screen(const std::filesystem::path& file);

// A picture's pixels, three bytes (red, green, blue) each, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;
};
std::optional<Picture> read_picture(const std::filesystem::path& file);

// Presses the overlay's hotkey and waits until the overlay is on screen and its page has changed the window's
// height from the one it was created with, as it does once it runs: the overlay's window, or empty when that
// did not happen within the limit.
std::string summon_overlay(std::chrono::milliseconds limit);

// The first viewable window whose title matches the pattern; empty while there is none.
std::string first_window_named(const std::string& pattern);
// Clicks at a point of a window, given relative to its top-left corner.
bool click_in(const std::string& window, int x, int y);

// The start of every test of the real program, inside its X11 session (rerun_in_x11_session): this process
// adopts what the program leaves behind (its web processes), so the test reaps them; a display run by a
// window manager; one synthetic key pressed before the program starts — the first one moves the server's
// keyboard over to the test device, which tells every client that the keymap changed, and the key-grab
// library then grabs its keys anew, so a press arriving meanwhile would be lost; and the program's places.
class ProgramDesktop {
 public:
  ProgramDesktop();
  ProgramDesktop(const ProgramDesktop&) = delete;
  ProgramDesktop& operator=(const ProgramDesktop&) = delete;

  bool ready() const { return ready_; }

 private:
  bool adopting_;
  X11Display display_;
  bool ready_ = false;

 public:
  const std::filesystem::path test_dir;  // the test's own folder (TAVIK_TEST_DIR)
  const std::filesystem::path logs;      // the program's log folder
  const std::filesystem::path database;  // the program's database file
};

// Where the program keeps its log and its data, from the session's XDG folders.
std::filesystem::path program_logs();
std::filesystem::path program_data();
// Where the program run in the session writes its standard output and error: TAVIK_TEST_DIR/tavik.out.
std::filesystem::path program_output();
// The tables that hold the history, and how many rows one of them has in a database: -1 when it cannot be read.
inline constexpr std::array<std::string_view, 4> kHistoryTables = {"sessions", "messages", "usage", "transmission_log"};
std::int64_t rows_in(const std::filesystem::path& database, std::string_view table);
// The program's log and output, for a failure message.
std::string program_diagnostics();
// Whether the program's log holds the text, an event name such as "app.ready".
bool program_logged(std::string_view text);

}  // namespace tavik::test
