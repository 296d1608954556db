#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "audio/audio_backend.hpp"
#include "audio/listener.hpp"

namespace tavik::fakes {

// A slow sound server on demand: every device open of the backends it makes waits until the test lets it
// through, then goes on to the server it stands in front of (a fake or the real one). A test can so hold a
// listening start in the middle of opening its devices, act, and only then let the device answer: the test
// drives the order, with no sleep.
//
//   HeldDeviceOpens held(audio::pulse_backend);
//   CaptureSetup setup{.backend = held.factory()};
//   ...start...;  ASSERT_TRUE(held.wait_for_arrivals(1));  ...stop...;  held.let_through();
//
// Opens are let through in the order they came, or by their source (whose default device the backend was asked
// for first): a test uses one of the two.
//
// Going away lets every open through; a held open that nobody lets through goes on after a minute, so no
// capture thread waits for ever.
class HeldDeviceOpens {
 public:
  explicit HeldDeviceOpens(audio::listener::BackendFactory inner) : inner_(std::move(inner)) {}
  HeldDeviceOpens(const HeldDeviceOpens&) = delete;
  HeldDeviceOpens& operator=(const HeldDeviceOpens&) = delete;
  ~HeldDeviceOpens() { let_all_through(); }

  // Backends whose opens wait here. Each holds the gate's state, so a backend may outlive this object.
  audio::listener::BackendFactory factory() {
    return [inner = inner_, gate = gate_](std::stop_token stop) -> std::unique_ptr<audio::AudioBackend> {
      std::unique_ptr<audio::AudioBackend> backend = inner ? inner(std::move(stop)) : nullptr;
      if (!backend) return nullptr;
      return std::make_unique<Held>(std::move(backend), gate);
    };
  }

  // Waits (bounded) until `count` opens in all have come to the gate; true when they have.
  bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, limit, [&] { return gate_->arrived >= count; });
  }

  // Lets `count` more opens through, those waiting first.
  void let_through(std::size_t count = 1) {
    const std::scoped_lock lock(gate_->mutex);
    gate_->allowed += count;
    gate_->changed.notify_all();
  }

  // Lets `count` more opens of `source` through, those waiting first.
  void let_through(AudioSource source, std::size_t count = 1) {
    const std::scoped_lock lock(gate_->mutex);
    gate_->allowed_of[source] += count;
    gate_->changed.notify_all();
  }

  // Lets every open through, now and later.
  void let_all_through() {
    const std::scoped_lock lock(gate_->mutex);
    gate_->open_wide = true;
    gate_->changed.notify_all();
  }

  // Waits (bounded) until no backend made here is left: every capture thread is done with its server.
  bool wait_until_all_gone(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, limit, [&] { return gate_->live == 0; });
  }

  std::size_t arrived() const {
    const std::scoped_lock lock(gate_->mutex);
    return gate_->arrived;
  }

 private:
  struct Gate {
    mutable std::mutex mutex;  // guards every field below
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t allowed = 0;
    std::map<AudioSource, std::size_t> arrived_of;
    std::map<AudioSource, std::size_t> allowed_of;
    bool open_wide = false;
    std::size_t live = 0;  // backends made and not yet gone
  };

  class Held final : public audio::AudioBackend {
   public:
    Held(std::unique_ptr<audio::AudioBackend> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {
      const std::scoped_lock lock(gate_->mutex);
      ++gate_->live;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() override {
      inner_.reset();
      const std::scoped_lock lock(gate_->mutex);
      --gate_->live;
      gate_->changed.notify_all();
    }

    audio::Described<std::optional<audio::CaptureDevice>> default_device(AudioSource source) override {
      source_ = source;
      return inner_->default_device(source);
    }
    audio::Described<audio::StreamFormat> default_format(const audio::CaptureDevice& device) override {
      return inner_->default_format(device);
    }
    audio::Described<std::unique_ptr<audio::CaptureStream>> open(const audio::CaptureDevice& device,
                                                                 const audio::StreamFormat& format,
                                                                 audio::DataCallback on_data,
                                                                 audio::ErrorCallback on_error) override {
      {
        std::unique_lock lock(gate_->mutex);
        const std::size_t turn = gate_->arrived++;
        const std::optional<std::size_t> turn_of_source =
            source_ ? std::optional(gate_->arrived_of[*source_]++) : std::nullopt;
        gate_->changed.notify_all();
        (void)gate_->changed.wait_for(lock, std::chrono::minutes(1), [&] {
          return gate_->open_wide || turn < gate_->allowed ||
                 (turn_of_source && *turn_of_source < gate_->allowed_of[*source_]);
        });
      }
      return inner_->open(device, format, std::move(on_data), std::move(on_error));
    }

   private:
    std::unique_ptr<audio::AudioBackend> inner_;
    std::shared_ptr<Gate> gate_;
    std::optional<AudioSource> source_;  // the source a capture through this backend is for
  };

  audio::listener::BackendFactory inner_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace tavik::fakes
