/*
 * Runs a PulseAudio daemon from a generated script in a temporary folder and points this process's
 * environment at its socket, so that pactl and paplay, started from here, talk to it. The
 * constructor returns once the daemon answers, has ended or has used up its time, and ready_ tells
 * which. Freezing comes before filling the connection queue, since a running daemon would keep
 * taking the connections. Stopping closes those connections, thaws the daemon and ends it, and the
 * destructor then removes the folder.
 */
#include "support/pulse_daemon.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace tavik::test {

using namespace std::chrono_literals;

PulseDaemon::PulseDaemon(const std::vector<std::string>& config) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavik-pulse-XXXXXX").string();
  // On failure folder_ stays empty, which keeps the destructor from removing anything, and no
  // daemon is started.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  const auto runtime = folder_ / "pulse";
  const auto state = folder_ / "pulse-state";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(state);
  ::chmod(runtime.c_str(), 0700);

  {
    std::ofstream script(folder_ / "test.pa");
    // With .fail a failing script line ends the daemon's start, so a bad config line shows up as a
    // daemon that is no longer running instead of one that lacks a module. The socket's module
    // comes first, ahead of the caller's lines.
    script << ".fail\nload-module module-native-protocol-unix auth-anonymous=1 socket=" << (runtime / "native").string()
           << "\n";
    for (const auto& line : config) script << line << "\n";
  }
  // A daemon started with DISPLAY set launches a session bus that outlives it; HOME keeps its files here.
  display_.emplace("DISPLAY", std::nullopt);
  // These are set before the daemon starts because it inherits them, and they stay set so that
  // later clients find the same socket and cookie.
  home_.emplace("HOME", folder_.string());
  runtime_path_.emplace("PULSE_RUNTIME_PATH", runtime.string());
  state_path_.emplace("PULSE_STATE_PATH", state.string());
  server_.emplace("PULSE_SERVER", "unix:" + (runtime / "native").string());
  cookie_.emplace("PULSE_COOKIE", (state / "cookie").string());

  daemon_.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", (folder_ / "test.pa").string(), "--daemonize=no",
                                           "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                                           "--disallow-exit=yes",
                                           "--log-target=file:" + (folder_ / "pulse.log").string()});
  // Only the daemon has to start without it: clients with DISPLAY set start no bus, and programs under test
  // that show windows need it.
  display_.reset();
  // A failed pactl may only mean that the socket is not up yet, so it is tried again every 25 ms;
  // once the daemon has ended, further waiting could not help.
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (pactl({"info"})) {
      ready_ = true;
      return;
    }
    if (!daemon_->running()) return;
    std::this_thread::sleep_for(25ms);
  }
}

// The daemon is ended first so that it no longer writes into the folder being removed. The
// error_code overload keeps a failed removal from throwing out of the destructor.
PulseDaemon::~PulseDaemon() {
  stop();
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = run_program(argv, 5s);
  if (!result || result->exit_status != 0) return std::nullopt;
  return result->out;
}

std::optional<std::string> PulseDaemon::client_record_streams() const {
  const std::optional<std::string> listed = pactl({"list", "source-outputs", "short"});
  if (!listed) return std::nullopt;
  std::string streams;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    // The third column is the client, "-" for a stream that has none: a line starting "7 1 12" is
    // kept and one starting "8 1 -" dropped. With no client streams the result is an empty string,
    // distinct from the none of a failed pactl.
    if (fields >> index >> source >> client && client != "-") streams += line + "\n";
  }
  return streams;
}

bool PulseDaemon::play(const std::filesystem::path& file, const std::string& sink,
                       const std::vector<std::string>& options) const {
  std::vector<std::string> argv{"paplay"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file.string());
  const auto result = run_program(argv, 20s);
  return result && result->exit_status == 0;
}

namespace {

// The state letter of a process in /proc/PID/stat ('T' when stopped by a signal), or 0 when it cannot be read.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name may itself contain parentheses, so the last one ends it; the state follows after one
  // space. In "42 (pulseaudio) T 1" the parenthesis is at 14 and the T at 16.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

}  // namespace

bool PulseDaemon::freeze() {
  // The PID must be positive, because kill() takes 0 and negative values as process groups.
  if (!daemon_ || daemon_->pid() <= 0 || ::kill(daemon_->pid(), SIGSTOP) != 0) return false;
  // kill() returns once the signal is sent, which may be before the process has stopped, so the
  // state is polled until it reads T.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    if (process_state(daemon_->pid()) == 'T') return true;
  }
  return false;
}

void PulseDaemon::thaw() {
  if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGCONT);
}

bool PulseDaemon::fill_connection_queue() {
  const std::string socket = (folder_ / "pulse" / "native").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit with its terminating zero, hence >= and the extra byte copied below.
  if (socket.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  // The queue holds a handful; the bound ends the loop should the daemon take them after all.
  for (int opened = 0; opened < 1024; ++opened) {
    // Non-blocking, so that a full queue makes connect() fail with EAGAIN at once; a blocking
    // socket would wait for room.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      // Kept open so that the connection holds its place in the queue; stop() closes it.
      queued_.push_back(fd);
      continue;
    }
    // Saved first, since close() may overwrite errno. Any error other than EAGAIN, such as a
    // missing socket, does not count as a full queue.
    const int error = errno;
    ::close(fd);
    return error == EAGAIN;
  }
  return false;
}

// May be called again, as the destructor does after a test's own call: by then the queue is empty
// and daemon_ is reset, so nothing is left to do.
void PulseDaemon::stop() {
  for (const int fd : queued_) ::close(fd);
  queued_.clear();
  // A stopped daemon would only take the signal to end once it went on.
  thaw();
  if (daemon_) daemon_->stop(5000ms);
  daemon_.reset();
  ready_ = false;
}

}  // namespace tavik::test
