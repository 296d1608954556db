#include "audio/pulse_socket_probe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

namespace tavik::audio::pulse_socket {
namespace {

// Where the client library looks for the system-wide server, as Debian builds it.
constexpr std::string_view kSystemSocket = "/var/run/pulse/native";
constexpr std::string_view kSpaces = " \t\n\r";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// As the client library finds it: the first line of the machine-id file, or the host name.
std::string read_machine_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) return host.data();
  return "";
}

// The socket an address names when it is a local one of this machine.
std::optional<std::string> local_socket(std::string_view address, const std::string& machine_id) {
  if (address.starts_with('{')) {
    const std::size_t end = address.find('}');
    if (end == std::string_view::npos || address.substr(1, end - 1) != machine_id) return std::nullopt;
    address.remove_prefix(end + 1);
  }
  if (address.starts_with('/')) return std::string(address);
  if (address.starts_with("unix:")) return std::string(address.substr(5));
  return std::nullopt;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

bool held(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path too long for a socket address is one the client library cannot reach either.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  const Socket socket;
  if (socket.fd() < 0) return false;
  // Not waiting, the connection is either taken into the queue at once or refused: for want of room in the queue
  // (EAGAIN), or for want of a socket or of anyone listening on it.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  const int refused = errno;
  return refused == EAGAIN || refused == EWOULDBLOCK || refused == EINPROGRESS;
}

}  // namespace

Lookup current_lookup() {
  Lookup lookup{.server = variable("PULSE_SERVER"),
                .runtime_path = variable("PULSE_RUNTIME_PATH"),
                .xdg_runtime_dir = variable("XDG_RUNTIME_DIR")};
  // The library keeps away from a runtime folder that is another user's.
  struct stat owner {};
  if (lookup.xdg_runtime_dir && ::stat(lookup.xdg_runtime_dir->c_str(), &owner) == 0 && owner.st_uid != ::getuid())
    lookup.xdg_runtime_dir.reset();
  if (lookup.server && lookup.server->find('{') != std::string::npos) lookup.machine_id = read_machine_id();
  return lookup;
}

std::vector<std::string> native_sockets(const Lookup& lookup) {
  std::vector<std::string> sockets;
  if (lookup.server) {
    const std::string_view addresses = *lookup.server;
    for (std::size_t start = addresses.find_first_not_of(kSpaces); start != std::string_view::npos;) {
      const std::size_t end = std::min(addresses.find_first_of(kSpaces, start), addresses.size());
      if (std::optional<std::string> socket = local_socket(addresses.substr(start, end - start), lookup.machine_id))
        sockets.push_back(std::move(*socket));
      start = addresses.find_first_not_of(kSpaces, end);
    }
    return sockets;
  }
  if (lookup.runtime_path)
    sockets.push_back(*lookup.runtime_path + "/native");
  else if (lookup.xdg_runtime_dir)
    sockets.push_back(*lookup.xdg_runtime_dir + "/pulse/native");
  sockets.emplace_back(kSystemSocket);
  return sockets;
}

bool held_by_a_server(std::span<const std::string> sockets) {
  for (const std::string& socket : sockets)
    if (held(socket)) return true;
  return false;
}

}  // namespace tavik::audio::pulse_socket
