#pragma once

// A private Secret Service for a test already inside its own session bus, with HOME and XDG_* in its own
// folder (see x11_session.hpp): the gnome-keyring daemon of tests/secrets/keyring_session.sh, with an
// unlocked login keyring, stopped by its PID when this goes.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavik::test {

class PrivateKeyring {
 public:
  // `script` is keyring_session.sh; the daemon's output goes to files in `folder`.
  PrivateKeyring(const std::string& script, const std::filesystem::path& folder);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Whether the daemon serves the Secret Service on the session bus.
  bool ready() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tavik::test
