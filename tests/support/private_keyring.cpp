/*
 * Runs a script that starts a keyring daemon, keeps the PID it prints, and ends that process by
 * PID on destruction. The free functions share no state with the class: one asks the session bus
 * which process owns the secrets name, the others drive the keyring's dialog through xdotool. The
 * window id that the search returns is what the answering and dismissing functions take.
 */
#include "support/private_keyring.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/app_session.hpp"
#include "support/x11_session.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

PrivateKeyring::PrivateKeyring(const std::string& script, const std::filesystem::path& folder, Start start) {
  const char* mode = start == Start::Locked ? "--start-locked" : "--start";
  const auto started = run_program({"bash", script, mode, folder.string()}, 20s);
  if (!started || started->exit_status != 0) return;
  // Output that does not start with a number gives 0 here, so pid_ stays -1, as it does after a
  // failed script, and ready() is false.
  const int pid = std::atoi(started->out.c_str());
  if (pid > 0) pid_ = pid;
}

PrivateKeyring::~PrivateKeyring() {
  if (pid_ <= 0) return;
  // The script that started the daemon has ended, so the daemon is this process's child only when this
  // process is a subreaper; otherwise another process reaps it, and it is gone once it is a zombie.
  const auto gone = [&] {
    // Reaps the daemon when it is a child; otherwise this call fails and changes nothing. Signal 0
    // below only probes whether the PID exists.
    waitpid(pid_, nullptr, WNOHANG);
    if (kill(pid_, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name sits in parentheses and may hold some itself, so the last ") " counts: "42
    // (a) b) Z 1" gives Z.
    const auto state = line.rfind(") ");
    return state == std::string::npos || line.compare(state + 2, 1, "Z") == 0;
  };
  kill(pid_, SIGTERM);
  if (!wait_until(gone, 3s)) {
    kill(pid_, SIGKILL);
    wait_until(gone, 2s);
  }
}

pid_t secret_service_pid() {
  const std::string reply =
      output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
  const auto number = reply.find("uint32 ");
  if (number == std::string::npos) return -1;
  // 7 is the length of "uint32 ", so "uint32 4242" gives 4242.
  const int pid = std::atoi(reply.c_str() + number + 7);
  return pid > 0 ? pid : -1;
}

std::string keyring_dialog() {
  return last_line(output_of({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"}));
}

bool answer_keyring_dialog(const std::string& window, const std::vector<std::string>& fields) {
  if (!succeeds({"xdotool", "windowactivate", "--sync", window})) return false;
  for (std::size_t field = 0; field < fields.size(); ++field) {
    // Tab goes only between fields: the first text is typed where the focus already is.
    if (field > 0 && !succeeds({"xdotool", "key", "Tab"})) return false;
    if (!succeeds({"xdotool", "type", "--delay", "20", fields[field]})) return false;
  }
  return succeeds({"xdotool", "key", "Return"});
}

bool dismiss_keyring_dialog(const std::string& window) {
  return succeeds({"xdotool", "windowactivate", "--sync", window}) && succeeds({"xdotool", "key", "Escape"});
}

}  // namespace tavik::test
