#pragma once

#include <atomic>
#include <memory>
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

}  // namespace tavik::fakes
