#include "shell/gtk/desktop_opener.hpp"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tavik::shell::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A session bus that takes connections and never says a word, as a stopped bus daemon does: the kernel
// completes each connect from the backlog and the client then waits for its authentication to be answered.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~SilentBus() { close(); }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool listening() const { return listening_; }
  // Drops the connections waiting in the backlog, so their clients give up.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool listening_ = false;
};

// A private desktop whose default handler for https writes the address it was given into a file. Every test
// runs in a process of its own, so the variables are read by GLib for the first time here.
struct PrivateDesktop {
  fs::path root;
  fs::path opened;

  PrivateDesktop() {
    std::string pattern = (fs::temp_directory_path() / "tavik-desktop-XXXXXX").string();
    root = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    opened = root / "opened";
    const fs::path handler = root / "open-address";
    write_file(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    write_file(root / "data/applications/tavik-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(root / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=tavik-test-browser.desktop\n");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::unsetenv("GTK_USE_PORTAL");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "bus").string()).c_str(), 1);
  }
  ~PrivateDesktop() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
};

TEST(DesktopOpener, HandsTheAddressOverWhileTheSessionBusDoesNotAnswer) {
  const PrivateDesktop desktop;
  SilentBus bus(desktop.root / "bus");
  ASSERT_TRUE(bus.listening());
  const std::string url = "https://example.invalid/keys?from=tavik";

  // On its own thread, so that an opener that waited for the bus would fail this test instead of hanging it.
  std::packaged_task<void()> open([&url] { open_with_desktop(url); });
  auto handed_over = open.get_future();
  std::thread(std::move(open)).detach();
  ASSERT_EQ(handed_over.wait_for(30s), std::future_status::ready) << "the opener waited for the silent bus";
  EXPECT_FALSE(fs::exists(desktop.opened));

  // Once the bus is gone, the handler starts without it.
  bus.close();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(desktop.opened) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(desktop.opened)) << "the handler never started";
  const auto written_deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(desktop.opened) != url && std::chrono::steady_clock::now() < written_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(desktop.opened), url);
}

}  // namespace
}  // namespace tavik::shell::gtk
