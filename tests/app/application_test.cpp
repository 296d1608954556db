// The real program on a private X server with a window manager, a session bus of its own and a home in a
// temporary folder: it starts, answers its global hotkeys with the overlay, and leaves cleanly on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/x11_session.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program under test, its output in a file; killed when the test leaves without having ended it.
class Program {
 public:
  Program(const std::string& binary, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};
    const int error = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends the signal and waits (bounded) for the end; the exit status, or nothing when it did not end.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit) {
    kill(pid_, signal);
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

std::string read_all(const std::filesystem::path& folder) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

std::string output_of(const std::vector<std::string>& argv) {
  const auto out = tavik::test::run_program(argv);
  return out ? out->out : "";
}

bool succeeds(const std::vector<std::string>& argv) {
  const auto out = tavik::test::run_program(argv);
  return out && out->exit_status == 0;
}

std::string last_line(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// Whether a process other than the display's is still a child of this one; ended ones are reaped.
bool only_the_display_left() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  for (const auto& [pid, name] : tavik::test::child_processes()) {
    if (name != "Xvfb" && name != "openbox") return false;
  }
  return true;
}

// The overlay once it is on screen: the one viewable top-level window titled "Tavik".
std::string visible_overlay() {
  const std::string found = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tavik$"});
  return found.substr(0, found.find('\n'));
}

std::string map_state(const std::string& window) {
  const std::string info = output_of({"xwininfo", "-id", window});
  const auto at = info.find("Map State: ");
  return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
}

TEST(Application, StartsAnswersItsHotkeysWithTheOverlayAndExitsCleanlyOnSigterm) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session(std::chrono::seconds(90));
  // The program's web processes are handed to this process when it ends, so the test sees them go.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  // The first synthetic key moves the server's keyboard over to the test device, which tells every client
  // that the keymap changed; the key-grab library then grabs its keys anew, and a press arriving meanwhile
  // would be lost. Done here, before the program starts, it changes nothing for the presses below.
  ASSERT_TRUE(succeeds({"xdotool", "key", "shift"}));
  const std::filesystem::path test_dir = std::getenv("TAVIK_TEST_DIR");
  const std::filesystem::path logs =
      std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "app.tavik.desktop" / "logs";
  const std::filesystem::path data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "app.tavik.desktop";

  Program tavik(TAVIK_BINARY, (test_dir / "tavik.out").string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([&] { return read_all(logs).find("app.ready") != std::string::npos; }, 30s))
      << "no app.ready; log:\n"
      << read_all(logs) << "\noutput:\n"
      << read_all(test_dir / "tavik.out");
  EXPECT_TRUE(std::filesystem::exists(data / "tavik.db"));
  const std::string started_log = read_all(logs);
  EXPECT_THAT(started_log, HasSubstr("INFO tavik_lib: app.starting version=0.1.0 platform=linux"));
  // The session bus has no notification-area host: start-up says so and goes on.
  EXPECT_LT(started_log.find("startup.tray.failed"), started_log.find("app.ready"));
  EXPECT_EQ(visible_overlay(), "") << "both windows start hidden";

  // The toggle hotkey summons the overlay: above the others and off the taskbar.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
  std::string overlay;
  ASSERT_TRUE(wait_until([&] { return !(overlay = visible_overlay()).empty(); }, 10s))
      << "the overlay never showed; windows:\n"
      << output_of({"xwininfo", "-root", "-tree"}) << "\nlog:\n"
      << read_all(logs) << "\noutput:\n"
      << read_all(test_dir / "tavik.out");
  EXPECT_EQ(map_state(overlay), "IsViewable");
  const std::string state = output_of({"xprop", "-id", overlay, "_NET_WM_STATE"});
  EXPECT_THAT(state, HasSubstr("_NET_WM_STATE_ABOVE"));
  EXPECT_THAT(state, HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
  // Centred across the 1920-pixel screen under the pointer, a fifth of the way down.
  EXPECT_THAT(output_of({"xwininfo", "-id", overlay}), HasSubstr("Absolute upper-left X:  650\n"));

  // A double click on the drag region (the header) moves nothing and maximises nothing.
  const std::string geometry = output_of({"xdotool", "getwindowgeometry", overlay});
  ASSERT_TRUE(succeeds(
      {"xdotool", "mousemove", "--window", overlay, "200", "12", "click", "--repeat", "2", "--delay", "80", "1"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(output_of({"xprop", "-id", overlay, "_NET_WM_STATE"}), Not(HasSubstr("MAXIMIZED")));
  EXPECT_EQ(output_of({"xdotool", "getwindowgeometry", overlay}), geometry);

  // Pressed again, it hides.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
  ASSERT_TRUE(wait_until([&] { return map_state(overlay) == "IsUnMapped"; }, 10s)) << "the overlay stayed";

  // The emergency stop reaches the program while the overlay is hidden.
  ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+alt+k"}));
  EXPECT_TRUE(wait_until([&] { return read_all(logs).find("privacy.kill_switch.engaged") != std::string::npos; }, 10s));
  EXPECT_EQ(map_state(overlay), "IsUnMapped");

  // SIGTERM, as a session logout sends, takes the clean way out.
  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << read_all(test_dir / "tavik.out");
  const std::string log = read_all(logs);
  EXPECT_THAT(log, HasSubstr("INFO tavik_lib: app.exit\n"));
  EXPECT_THAT(last_line(log), HasSubstr("app.exit")) << log;
  EXPECT_TRUE(wait_until(only_the_display_left, 10s)) << "the web processes outlived the program";
}

}  // namespace
