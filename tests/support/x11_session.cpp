/*
 * Runs a test again inside a private desktop session and manages the processes used there. The
 * parent side prepares an environment and a folder, starts its own executable filtered to the one
 * test, and waits for that process group to empty before deleting the folder. A marker variable
 * tells the child side to run the test body, where X11Display starts the server, then the window
 * manager, and sets DISPLAY for whatever starts later. Programs are started through spawn and
 * awaited through wait_for_exit, which polls against a deadline so that a hung program cannot
 * block the test.
 */
#include "support/x11_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace tavik::test {
namespace {

using Clock = std::chrono::steady_clock;
// Only its presence counts, not its value. Without it in the child's environment the child would
// start yet another child.
constexpr const char* kChildMarker = "TAVIK_X11_SESSION_CHILD";

// The result points into `strings`, which must stay alive and unchanged while it is used. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Waits for the child to end; true when it did within the limit.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Checked before the deadline, so a limit of zero still looks once. ECHILD means the process
    // was already reaped elsewhere; it counts as ended and leaves `status` as it was.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// `error` is an errno value, which posix_spawnp returns instead of setting errno.
struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned spawn(const std::vector<std::string>& argv, std::vector<std::string> env, int stdout_fd, int stderr_fd,
              bool own_group, const std::vector<std::pair<int, int>>& extra_fds = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates are made in the child and lose close-on-exec, so a descriptor opened with
  // O_CLOEXEC reaches the program only under the number chosen here. A negative descriptor leaves
  // the child with ours.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  for (const auto& [from, to] : extra_fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child lead a new group whose id is its own pid, so that one signal to -pid
    // reaches its descendants in the group too.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<std::string> args = argv;
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(env);
  Spawned spawned;
  spawned.error =
      posix_spawnp(&spawned.pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The pid is unspecified after a failure; callers rely on -1 to know there is nothing to wait
  // for or signal.
  if (spawned.error != 0) spawned.pid = -1;
  return spawned;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

bool group_has_processes(pid_t group) {
  // Reap what was handed to us (we are a subreaper), then look for anything left.
  while (waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  // Signal 0 delivers nothing and only asks whether the group has a member. An unreaped zombie is
  // still one, hence the reaping first.
  return kill(-group, 0) == 0;
}

std::string describe_group(pid_t group) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name may itself hold spaces and parentheses, so its end is the last one. "77 (a
    // (b)) S 1 70" gives the name "a (b)", state S, parent 1 and group 70.
    const auto close = line.rfind(')');
    // A process that ended during the scan leaves an empty line and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    pid_t process_group = 0;
    rest >> state >> parent >> process_group;
    if (process_group != group) continue;
    // Appended piece by piece: g++ 12 at -O3 misreads `"literal" + std::string&&` as an overlapping copy.
    const auto open = line.find('(');
    names.append(" ").append(line, open + 1, close - open - 1).append("[").append(pid).append("]");
  }
  return names;
}

}  // namespace

bool in_x11_session() { return std::getenv(kChildMarker) != nullptr; }

void rerun_in_x11_session(std::chrono::seconds limit) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // A failed ASSERT leaves only this function, so the calling test has to return right after it.
  ASSERT_NE(test, nullptr);
  // mkdtemp writes the chosen name over the X's, so it needs a string it can change.
  std::string folder_template = (std::filesystem::temp_directory_path() / "tavik-x11-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder_template.data()), nullptr) << std::strerror(errno);
  const std::filesystem::path folder = folder_template;

  std::vector<std::string> env;
  for (auto& entry : current_environment()) {
    // Dropping the inherited display and bus addresses keeps the child off the real desktop. The
    // prefix test also removes XDG variables that are not set again below.
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" ||
        name.starts_with("XDG_") || name == "GDK_BACKEND") {
      continue;
    }
    env.push_back(entry);
  }
  const std::pair<const char*, const char*> directories[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CACHE_HOME", "cache"},
      {"XDG_STATE_HOME", "state"},
      {"XDG_RUNTIME_DIR", "run"},
  };
  for (const auto& [name, sub] : directories) {
    std::filesystem::create_directories(folder / sub);
    // The runtime directory must be open to its owner alone, or programs may refuse it; the others
    // get the same.
    std::filesystem::permissions(folder / sub, std::filesystem::perms::owner_all);
    env.push_back(std::string(name) + "=" + (folder / sub).string());
  }
  env.push_back("NO_AT_BRIDGE=1");            // no accessibility daemons
  env.push_back("GSETTINGS_BACKEND=memory");  // no dconf daemon
  env.push_back("GIO_USE_VFS=local");         // no gvfs daemons
  env.push_back(std::string(kChildMarker) + "=1");
  // X11Display reads this to place the logs of its server and window manager.
  env.push_back("TAVIK_TEST_DIR=" + folder.string());

  // Resolved here because dbus-run-session starts the program: the /proc path, opened from there,
  // would lead to dbus-run-session itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> argv = {"dbus-run-session", "--", self,
                                         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};

  // Processes the child's group leaves behind are handed to us, so we can see and reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // No descriptors are redirected, so the child's test output appears in ours.
  const Spawned child = spawn(argv, env, -1, -1, true);
  ASSERT_EQ(child.error, 0) << "could not start dbus-run-session: " << std::strerror(child.error);

  int status = 0;
  const bool ended = wait_for_exit(child.pid, limit, &status);
  if (!ended) {
    // The names are gathered before the kill, while there are still processes to name.
    ADD_FAILURE() << "the test did not end within " << limit.count()
                  << " s; still running:" << describe_group(child.pid);
    kill(-child.pid, SIGKILL);
    wait_for_exit(child.pid, std::chrono::milliseconds(2000), &status);
  } else {
    // An exit code has meaning only after a normal exit, so that is tested first; death by a
    // signal fails as well. dbus-run-session passes on the exit status of the test it ran.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its session (status " << status << "); see its output above";
  }
  // The bus daemon ends right after the test; anything else still there was left behind.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // Each check also reaps orphans that have ended, so the group can become empty while we wait.
  while (group_has_processes(child.pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (group_has_processes(child.pid)) {
    ADD_FAILURE() << "processes were left running:" << describe_group(child.pid);
    kill(-child.pid, SIGKILL);
    const auto reap_deadline = Clock::now() + std::chrono::seconds(2);
    // The killed processes need a moment to end and be reaped before their folder is removed.
    while (group_has_processes(child.pid) && Clock::now() < reap_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_file,
                           const std::vector<std::pair<int, int>>& extra_fds) {
  int log_fd = -1;
  // Standard output and error share this one descriptor, and appending keeps what an earlier
  // program wrote to the same log.
  if (!log_file.empty()) log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const Spawned spawned = spawn(argv, current_environment(), log_fd, log_fd, false, extra_fds);
  if (log_fd >= 0) close(log_fd);
  // EXPECT rather than ASSERT, which cannot be used in a constructor. After a failure pid_ is -1,
  // and running() and stop() do nothing.
  EXPECT_EQ(spawned.error, 0) << "could not start " << argv[0] << ": " << std::strerror(spawned.error);
  pid_ = spawned.pid;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Once reaped, the number may be given to another process, so it is forgotten before stop()
    // could signal it.
    pid_ = -1;
    return false;
  }
  return true;
}

// Signals only the process itself, not its children, since it was started in our group. A second
// call finds pid_ at -1 and returns at once.
void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!wait_for_exit(pid_, grace, &status)) {
    kill(pid_, SIGKILL);
    wait_for_exit(pid_, std::chrono::milliseconds(2000), &status);
  }
  pid_ = -1;
}

std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const Spawned spawned = spawn(argv, current_environment(), out[1], devnull, false);
  // While we held the write end, reading would never reach the end of the output, and each run
  // would last until its limit.
  close(out[1]);
  if (devnull >= 0) close(devnull);
  if (spawned.pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  ProgramOutput result;
  // One deadline covers both reading and exiting: output that ends after 1200 of 5000 ms leaves
  // 3800 ms for the exit.
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd readable{out[0], POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    // Zero means every writer has closed the pipe; the program may still be running, so its exit
    // is awaited separately.
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  const auto left = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(0));
  if (!wait_for_exit(spawned.pid, left, &status)) {
    kill(spawned.pid, SIGKILL);
    wait_for_exit(spawned.pid, std::chrono::milliseconds(2000), &status);
    return std::nullopt;
  }
  // Death by a signal gives -1, which no normal exit status can be.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

X11Display::X11Display() {
  const char* test_dir = std::getenv("TAVIK_TEST_DIR");
  const std::string logs = test_dir ? test_dir : std::filesystem::temp_directory_path().string();

  int display_pipe[2];
  if (pipe2(display_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Xvfb picks a free display and writes its number to fd 3.
  server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                                           "tcp", "-noreset"},
                  logs + "/xvfb.log", std::vector<std::pair<int, int>>{{display_pipe[1], 3}});
  // With our copy closed, a server that dies early ends the pipe, and the loop stops without using
  // up its 10 seconds.
  close(display_pipe[1]);
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The number may arrive in pieces, so only the newline shows it is complete: "9" and then "9\n"
  // make display 99.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{display_pipe[0], POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) break;
    char buffer[32];
    const ssize_t got = read(display_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(display_pipe[0]);
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not report its display; see " << logs << "/xvfb.log";
    return;
  }
  number.erase(number.find('\n'));
  name_ = ":" + number;
  // Set before the window manager starts, because ChildProcess and run_program pass on the
  // environment as it is at that moment.
  setenv("DISPLAY", name_.c_str(), 1);

  window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, logs + "/openbox.log");
  const auto wm_deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < wm_deadline) {
    // A window manager following the EWMH standard sets this property on the root window, and
    // xprop prints "window id" only once it is there. A failed xprop run counts as not ready yet.
    const auto check = run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    if (check && check->out.find("window id") != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "openbox did not start; see " << logs << "/openbox.log";
}

X11Display::~X11Display() {
  // The reverse of the starting order, so the window manager can end while its server still
  // answers.
  window_manager_.reset();
  server_.reset();
  unsetenv("DISPLAY");
}

std::vector<std::pair<pid_t, std::string>> child_processes() {
  std::vector<std::pair<pid_t, std::string>> children;
  const pid_t self = getpid();
  std::error_code error;
  // With an error code given, a /proc that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // For process 800, "812 (Xvfb) S 800" yields 812 and "Xvfb". Only direct children match,
    // though orphans handed to a subreaper count as such. The kernel cuts these names to 15
    // characters.
    if (parent == self && state != "Z") children.emplace_back(std::stoi(pid), line.substr(open + 1, close - open - 1));
  }
  return children;
}

}  // namespace tavik::test
