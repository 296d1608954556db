#pragma once

// A private Secret Service for a test already inside its own session bus, with HOME and XDG_* in its own
// folder (see x11_session.hpp): the gnome-keyring daemon of tests/secrets/keyring_session.sh, stopped by its
// PID when this goes. Its login keyring's password is kPassword.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavik::test {

class PrivateKeyring {
 public:
  static constexpr const char* kPassword = "tavik-test";

  enum class Start {
    // The login keyring unlocked with the password; made first when there is none.
    Unlocked,
    // Nothing unlocked: a login keyring that an earlier start made stays locked, and without one the desktop
    // has no keyring yet. The keyring's dialogs show on DISPLAY when it is set.
    Locked,
  };

  // `script` is keyring_session.sh; the daemon's output goes to files in `folder`.
  PrivateKeyring(const std::string& script, const std::filesystem::path& folder, Start start = Start::Unlocked);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Whether the daemon serves the Secret Service on the session bus.
  bool ready() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The process that serves the Secret Service on the session bus now, as the bus knows it; -1 when none does.
pid_t secret_service_pid();

// The keyring's own dialog (its unlock prompt, or the one that makes a new keyring) once it shows on the
// display; empty while there is none.
std::string keyring_dialog();
// Answers the dialog as a user would: each text typed into its next field, then Return.
bool answer_keyring_dialog(const std::string& window, const std::vector<std::string>& fields);
// Closes the dialog with Escape, as a user who does not want to answer it.
bool dismiss_keyring_dialog(const std::string& window);

}  // namespace tavik::test
