#include "support/private_keyring.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "support/app_session.hpp"
#include "support/x11_session.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

PrivateKeyring::PrivateKeyring(const std::string& script, const std::filesystem::path& folder) {
  const auto started = run_program({"bash", script, "--start", folder.string()}, 20s);
  if (!started || started->exit_status != 0) return;
  const int pid = std::atoi(started->out.c_str());
  if (pid > 0) pid_ = pid;
}

PrivateKeyring::~PrivateKeyring() {
  if (pid_ <= 0) return;
  // The script that started the daemon has ended, so the daemon is this process's child only when this
  // process is a subreaper; either way it is gone once no signal can reach it.
  const auto gone = [&] {
    waitpid(pid_, nullptr, WNOHANG);
    return kill(pid_, 0) != 0;
  };
  kill(pid_, SIGTERM);
  if (!wait_until(gone, 3s)) {
    kill(pid_, SIGKILL);
    wait_until(gone, 2s);
  }
}

}  // namespace tavik::test
