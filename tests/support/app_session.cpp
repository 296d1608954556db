/*
 * Helpers for tests that run the real program on an X display and watch it from outside. Program
 * starts the binary with its output going to a file and ends it; the window helpers run command
 * line tools such as xdotool and xwininfo and read their text. Failures come back as empty
 * strings, false, empty optionals, 0 or -1 rather than exceptions, so polls with wait_until can
 * simply try again. ProgramDesktop sets up the display and the paths that the logs and the
 * database are read from.
 */
#include "support/app_session.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "shell/windows.hpp"
#include "support/x11_session.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavik::test {

using namespace std::chrono_literals;

// Polls every 20ms. The condition is checked before the clock, so it is tried at least once, and
// once more after a sleep that ran past the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

namespace {

// The program's environment: the test's own, but for the sanitizer's strict string checks. GTK's style parser
// calls strspn at every token of the theme, and a strict check measures the rest of the theme each time, which
// made the program's start-up take half a minute on a busy machine.
std::vector<std::string> program_environment() {
  std::vector<std::string> entries;
  bool sanitizer_options = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.starts_with("ASAN_OPTIONS=")) {
      // Options are separated by colons and a later one overrides an earlier one, so the test's
      // other options stay in force.
      text += ":strict_string_checks=0";
      sanitizer_options = true;
    }
    entries.push_back(std::move(text));
  }
  if (!sanitizer_options) entries.emplace_back("ASAN_OPTIONS=strict_string_checks=0");
  return entries;
}

}  // namespace

Program::Program(const std::string& binary, const std::string& output, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: standard error then shares the same open file, and neither stream
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // These pointers refer to the caller's strings, and both lists must end with a null pointer. The
  // strings only have to live until posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = program_environment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int error = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn leaves the process id unspecified; -1 keeps the destructor from killing a
  // process that is not ours.
  if (error != 0) pid_ = -1;
}

Program::~Program() {
  if (pid_ > 0) {
    // Kills whatever stop did not end, then waits so that no zombie stays behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Sends the signal and waits for the end. The answer is the exit status, or 128 plus the signal
// that ended the program, so SIGTERM (15) gives 143. On a timeout it is empty and the process id
// is kept, which leaves the destructor to kill the program.
std::optional<int> Program::stop(int signal, std::chrono::milliseconds limit) {
  kill(pid_, signal);
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  // Once waited for, the id may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns a file's content, or that of the entries directly in a folder joined in no set order. A
// place that does not exist gives an empty text, because the error code makes the iterator an
// empty range.
std::string read_all(const std::filesystem::path& place) {
  const auto read_file = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  };
  std::error_code error;
  if (std::filesystem::is_regular_file(place, error)) return read_file(place);
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(place, error)) text += read_file(entry.path());
  return text;
}

// Returns the output whatever the exit status was; a program that could not be run gives an empty
// text.
std::string output_of(const std::vector<std::string>& argv) {
  const auto out = run_program(argv);
  return out ? out->out : "";
}

bool succeeds(const std::vector<std::string>& argv) {
  const auto out = run_program(argv);
  return out && out->exit_status == 0;
}

// Returns the last line that is not empty: for "a\nb\n\n" the last other character is "b" at 2,
// the break before it is at 1, so one character from 2 is taken. A text of line breaks alone gives
// an empty string.
std::string last_line(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

bool only_the_display_left() {
  // Ended children stay listed as zombies until they are waited for, so collect them first. This
  // takes the exit status of any child, so call it only after Program::stop, which would otherwise
  // wait in vain for its own.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  for (const auto& [pid, name] : child_processes()) {
    if (name != "Xvfb" && name != "openbox") return false;
  }
  return true;
}

std::string visible_overlay() {
  // The pattern is anchored so that longer titles containing the word do not match. Of several
  // windows the first line's id is returned.
  const std::string found = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tavik$"});
  return found.substr(0, found.find('\n'));
}

// Presses the shortcut and returns the overlay's window id once it is visible and has left the
// height it was created with, or an empty string on failure. Each of the two waits gets the whole
// limit, so the call may take twice as long.
std::string summon_overlay(std::chrono::milliseconds limit) {
  const int created_height = static_cast<int>(shell::find_window_definition(shell::kOverlayLabel)->height);
  if (!succeeds({"xdotool", "key", "ctrl+space"})) return "";
  std::string overlay;
  if (!wait_until([&] { return !(overlay = visible_overlay()).empty(); }, limit)) return "";
  if (!wait_until([&] { return height_of(overlay) != created_height; }, limit)) return "";
  return overlay;
}

std::string map_state(const std::string& window) {
  const std::string info = output_of({"xwininfo", "-id", window});
  const auto at = info.find("Map State: ");
  // The label is 11 characters long; the rest of its line is the state, such as IsViewable.
  return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
}

std::optional<Geometry> geometry_of(const std::string& window) {
  // Lines of KEY=VALUE.
  std::istringstream lines(output_of({"xdotool", "getwindowgeometry", "--shell", window}));
  std::map<std::string, int> values;
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    // A line "WIDTH=620" is split at 5 and stores 620 under WIDTH. Keys not needed below are
    // stored too and ignored.
    if (equals != std::string::npos) values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  if (!values.contains("X") || !values.contains("Y") || !values.contains("WIDTH") || !values.contains("HEIGHT"))
    return std::nullopt;
  return Geometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// Reads the window's place relative to the root window, which is what a crop of the whole screen
// needs.
std::optional<Geometry> area_on_screen(const std::string& window) {
  const std::string info = output_of({"xwininfo", "-id", window});
  const auto field = [&](std::string_view name) -> std::optional<int> {
    // Takes the first match with case, so "Width:" does not hit the "Border width:" line. The
    // number parser skips the blanks after the label.
    const auto at = info.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.c_str() + at + name.size());
  };
  const auto x = field("Absolute upper-left X:");
  const auto y = field("Absolute upper-left Y:");
  const auto width = field("Width:");
  const auto height = field("Height:");
  if (!x || !y || !width || !height) return std::nullopt;
  return Geometry{*x, *y, *width, *height};
}

int height_of(const std::string& window) {
  const auto geometry = geometry_of(window);
  return geometry ? geometry->height : 0;
}

bool save_screenshot(const std::string& window, const std::filesystem::path& file) {
  const auto geometry = area_on_screen(window);
  if (!geometry) return false;
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // Written as width x height + x + y, so a 620 by 128 window at 650, 476 gives "620x128+650+476".
  const std::string crop = std::to_string(geometry->width) + "x" + std::to_string(geometry->height) + "+" +
                           std::to_string(geometry->x) + "+" + std::to_string(geometry->y);
  // Captures the screen and cuts the window out of it, so whatever lies over the window is in the
  // picture too. The +repage drops the offset that the crop would leave in the file.
  return succeeds({"import", "-window", "root", "-crop", crop, "+repage", file.string()});
}

bool save_screen(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  return succeeds({"import", "-window", "root", file.string()});
}

std::optional<Picture> read_picture(const std::filesystem::path& file) {
  std::istringstream size(output_of({"identify", "-format", "%w %h", file.string()}));
  Picture picture;
  if (!(size >> picture.width >> picture.height) || picture.width <= 0 || picture.height <= 0) return std::nullopt;
  picture.rgb = output_of({"convert", file.string(), "-depth", "8", "rgb:-"});
  // Raw RGB has three bytes per pixel, so 620 by 128 must give 238080 bytes; anything else means
  // the conversion failed or was cut short. The cast comes first so that the product is not
  // computed in int.
  if (picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3) return std::nullopt;
  return picture;
}

std::string first_window_named(const std::string& pattern) {
  const std::string found = output_of({"xdotool", "search", "--onlyvisible", "--name", pattern});
  return found.substr(0, found.find('\n'));
}

// The coordinates count from the window's own upper left corner, and button 1 is the left one.
bool click_in(const std::string& window, int x, int y) {
  return succeeds({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

ProgramDesktop::ProgramDesktop()
    : adopting_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0),
      test_dir(std::getenv("TAVIK_TEST_DIR") != nullptr ? std::getenv("TAVIK_TEST_DIR") : ""),
      logs(program_logs()),
      database(program_data() / db::database_file_name) {
  // Tapping shift proves that xdotool can reach the display before any test relies on it.
  ready_ = adopting_ && display_.ready() && succeeds({"xdotool", "key", "shift"});
}

std::filesystem::path program_logs() {
  // Without the variable the path becomes relative to the working directory.
  const char* state = std::getenv("XDG_STATE_HOME");
  return std::filesystem::path(state ? state : "") / "app.tavik.desktop" / "logs";
}

std::filesystem::path program_data() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return std::filesystem::path(data ? data : "") / "app.tavik.desktop";
}

std::filesystem::path program_output() {
  const char* folder = std::getenv("TAVIK_TEST_DIR");
  return std::filesystem::path(folder ? folder : "") / "tavik.out";
}

std::string program_diagnostics() {
  return "\nlog:\n" + read_all(program_logs()) + "\noutput:\n" + read_all(program_output());
}

// Searches everything in the log folder, including lines written by earlier runs that used the
// same folder.
bool program_logged(std::string_view text) { return read_all(program_logs()).find(text) != std::string::npos; }

// Returns the number of rows, or -1 when the database cannot be opened, locked or read, so that an
// empty table (0) stays distinct from a failure.
std::int64_t rows_in(const std::filesystem::path& database, std::string_view table) {
  auto db = db::Db::open(database);
  if (!db) return -1;
  auto connection = (*db)->lock();
  if (!connection) return -1;
  // The table names are the tests' own constants.
  auto statement = connection->prepare("SELECT count(*) FROM " + std::string(table));
  if (!statement || statement->step() != true) return -1;
  return statement->integer(0).value_or(-1);
}

}  // namespace tavik::test
