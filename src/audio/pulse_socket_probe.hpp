#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

// Whether a sound server is there, for when the PulseAudio client library says its connection was refused. The
// library says so where no server is, and also where a server is that has not taken the connections already
// waiting for it (stopped, or hung) once the system's queue of them is full: the system then refuses a new one
// at once. Trying the server's sockets ourselves tells the two apart.
namespace tavik::audio::pulse_socket {

// What the client library reads to find the server.
struct Lookup {
  std::optional<std::string> server;           // PULSE_SERVER: addresses separated by white space
  std::optional<std::string> runtime_path;     // PULSE_RUNTIME_PATH
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR, when it belongs to this user
  std::string machine_id;                      // this machine's id, read only when an address is prefixed by one
};

Lookup current_lookup();

// The local sockets the client library tries, in its order: the local ones among the addresses of `server` when it
// is set, those of another machine (a "{machine id}" prefix that is not this machine's) and network addresses left
// out; otherwise the user's own server's (in PULSE_RUNTIME_PATH, else in XDG_RUNTIME_DIR), then the system-wide
// server's.
std::vector<std::string> native_sockets(const Lookup& lookup);

// Whether a server holds one of `sockets`: it takes a connection, or its queue of waiting connections is full. A
// socket that is not there, or that nobody listens on, holds none. Never waits.
bool held_by_a_server(std::span<const std::string> sockets);

}  // namespace tavik::audio::pulse_socket
