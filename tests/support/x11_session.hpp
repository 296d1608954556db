#pragma once

// Fixtures for tests that need a desktop: a private session bus, an X server and a window manager, with
// HOME and every XDG_* directory in a temporary folder. Nothing touches the real display or session.
//
//   TEST(Suite, Name) {
//     if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
//     tavik::test::X11Display display;  // Xvfb + openbox, stopped when it goes
//     ...
//   }

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::test {

// True inside the child that rerun_in_x11_session() started.
bool in_x11_session();

// Runs the current test again as a child process: under `dbus-run-session`, in a process group of its own,
// with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR in a new
// temporary folder. Fails the current test when the child fails, outlives the limit, or leaves any process
// of its group running; then kills what is left and removes the folder.
void rerun_in_x11_session(std::chrono::seconds limit = std::chrono::seconds(60));

// A started program; stop() (or the destructor) ends it with SIGTERM, then SIGKILL after a bounded wait.
class ChildProcess {
 public:
  // Starts argv[0] (found on PATH) with the current environment; stdout and stderr go to `log_file` when
  // given. Fails the current test when it cannot start.
  // `extra_fds` are (fd here, fd in the child) pairs.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_file = "",
                        const std::vector<std::pair<int, int>>& extra_fds = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
};

struct ProgramOutput {
  int exit_status = -1;
  std::string out;
};

// Runs a program to its end and answers its exit status and standard output; nothing when it could not start
// or did not end within the limit (it is then killed).
std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Xvfb on a free display (1920x1080x24) with openbox managing it; DISPLAY points at it while it lives.
class X11Display {
 public:
  X11Display();
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  bool ready() const { return ready_; }

 private:
  std::optional<ChildProcess> server_;
  std::optional<ChildProcess> window_manager_;
  std::string name_;
  bool ready_ = false;
};

// The processes whose parent is this process (zombies left out): pid and command name.
std::vector<std::pair<pid_t, std::string>> child_processes();

// The X server this process started (an X11Display's), or -1.
pid_t x_server_pid();

// A display name (":N") no server listens on: its socket does not exist.
std::string unused_display();

// Stops a process and lets it go on when the test leaves, whatever happens in between.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  void resume();

 private:
  pid_t pid_;
};

}  // namespace tavik::test
