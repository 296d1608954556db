/*
 * Runs a table of lookups through native_sockets and compares the socket paths that come back with
 * those expected, order included. The settings are handed over in each Lookup, so a row states the
 * whole input it depends on.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pulse_socket_probe.hpp"

namespace tavik::audio::pulse_socket {
namespace {

TEST(NativeSockets, AreTheLocalSocketsOfTheServerListOrElseTheUsersThenTheSystemWideOne) {
  struct Case {
    const char* name;
    Lookup lookup;
    // Compared element by element, so order counts; an empty list means the lookup names no local
    // socket.
    std::vector<std::string> sockets;
  };
  // A server left unset differs from an empty one: with nothing set the system-wide path is
  // expected, while "" gives no path even though xdg_runtime_dir is "/x". With machine_id "me",
  // "{me}unix:/a" yields "/a", "{other}unix:/b" is dropped as another machine's, and "{me/d",
  // whose brace never closes, yields nothing.
  const std::vector<Case> cases = {
      {"a socket", {.server = "unix:/run/a/native"}, {"/run/a/native"}},
      {"a bare path", {.server = "/run/a/native"}, {"/run/a/native"}},
      {"a list with network addresses among its sockets, spaced in every way",
       {.server = " tcp:host:4713 unix:/a\t/b\n  host [::1]:4713 tcp6:[::1] tcp4:127.0.0.1\r/c "},
       {"/a", "/b", "/c"}},
      {"sockets of this machine and of another",
       {.server = "{me}unix:/a {other}unix:/b {me}/c {me/d", .machine_id = "me"},
       {"/a", "/c"}},
      {"a server list of network addresses only", {.server = "tcp:127.0.0.1:4713 somehost"}, {}},
      {"a server list that is empty, which the library takes as is", {.server = "", .xdg_runtime_dir = "/x"}, {}},
      {"the server list before the runtime folders",
       {.server = "unix:/a", .runtime_path = "/r", .xdg_runtime_dir = "/x"},
       {"/a"}},
      {"the runtime path before the user's runtime folder",
       {.runtime_path = "/r", .xdg_runtime_dir = "/x"},
       {"/r/native", "/var/run/pulse/native"}},
      {"the user's runtime folder",
       {.xdg_runtime_dir = "/run/user/1000"},
       {"/run/user/1000/pulse/native", "/var/run/pulse/native"}},
      {"nothing set", {}, {"/var/run/pulse/native"}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(native_sockets(c.lookup), c.sockets) << c.name;
}

}  // namespace
}  // namespace tavik::audio::pulse_socket
