#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "state/state.hpp"

namespace tavik::fakes {

// A listening run that captures nothing: it reports the devices it was given and counts its stops in a
// counter the test keeps, since the state owns (and may destroy) the listener.
class FakeListener final : public Listener {
 public:
  FakeListener(std::vector<AudioDevice> devices, std::shared_ptr<std::atomic<int>> stops)
      : devices_(std::move(devices)), stops_(std::move(stops)) {}

  std::vector<AudioDevice> devices() const override { return devices_; }
  void stop() override { ++*stops_; }

 private:
  std::vector<AudioDevice> devices_;
  std::shared_ptr<std::atomic<int>> stops_;
};

// Stores `run`, already running, as the state's run in place of whatever listens now (which is stopped), as a
// start stores the run it has opened. Answers whether it was stored: once the state has shut down it is not.
inline bool store_running(AppState& state, std::shared_ptr<Listener> run) {
  (void)state.stop_listening();
  std::vector<AudioSource> sources;
  for (const AudioDevice& device : run->devices()) sources.push_back(device.source);
  const ListeningCheck allowed = [](const std::vector<AudioSource>&) { return Result<void>{}; };
  Result<std::optional<ListeningStart>> start =
      state.begin_listening(std::move(run), std::move(sources), allowed, state.listening_stop_token(), {});
  if (!start || !*start) return false;
  const Result<bool> stored = (*start)->publish(allowed, [] {});
  return stored && *stored;
}

}  // namespace tavik::fakes
