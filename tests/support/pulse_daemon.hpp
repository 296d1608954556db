#pragma once

// A PulseAudio daemon of the test's own, in a temporary folder, reached by every client of this process (and
// the programs it starts) through the environment while it lives. Nothing touches the machine's own sound.
//
//   tavik::test::PulseDaemon daemon({"load-module module-null-sink sink_name=speakers", "set-default-sink speakers"});
//   ASSERT_TRUE(daemon.ready());

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/x11_session.hpp"

namespace tavik::test {

class PulseDaemon {
 public:
  // `config` is the daemon's start-up script after the line that opens its socket.
  explicit PulseDaemon(const std::vector<std::string>& config);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Runs `pactl` with these arguments against this daemon: its output, or none when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;
  // The record streams of clients, one `pactl` line each (the remapped microphone's own belongs to no client);
  // none when pactl failed.
  std::optional<std::string> client_record_streams() const;
  // Plays a sound file into a sink (the default one when `sink` is empty) and waits until it has played.
  // `options` go to paplay as they are: "--no-remap" plays the file's channels into the sink's by their order,
  // whatever positions the sink's channels have.
  bool play(const std::filesystem::path& file, const std::string& sink = "",
            const std::vector<std::string>& options = {}) const;

  // Stops the daemon with SIGSTOP, as a hung server: it keeps its socket, and connections to it are taken by
  // the system, but it answers nothing until it is thawed. True once it is stopped.
  bool freeze();
  // Lets a frozen daemon go on (SIGCONT).
  void thaw();
  // With the daemon frozen: opens connections to its socket, which it does not take, until its queue of waiting
  // connections is full, as a few clients that tried and gave up leave it. From then on the system refuses a new
  // connection at once. True once full; the connections are closed when the daemon is stopped.
  bool fill_connection_queue();

  // Ends the daemon (thawed first) and waits until it has gone; clients see the server go away.
  void stop();

 private:
  std::filesystem::path folder_;
  std::optional<fakes::ScopedEnv> home_, runtime_path_, state_path_, server_, cookie_, display_;
  std::optional<ChildProcess> daemon_;
  std::vector<int> queued_;  // connections that wait in the daemon's queue
  bool ready_ = false;
};

}  // namespace tavik::test
