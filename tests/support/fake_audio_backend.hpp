#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_backend.hpp"

namespace tavik::fakes {

// What a fake sound server does for a capture: which devices it has, what fails, and what its stream
// delivers once started, on a thread of its own as a real server's stream would.
struct FakeAudioScript {
  std::optional<audio::CaptureDevice> system_audio = audio::CaptureDevice{.id = "speakers", .name = "Fake Speakers"};
  std::optional<audio::CaptureDevice> microphone = audio::CaptureDevice{.id = "mic", .name = "Fake Microphone"};
  audio::Described<audio::StreamFormat> format =
      audio::StreamFormat{.sample_rate = 48000, .channels = 2, .sample_type = audio::SampleFormat::I16};
  std::optional<std::string> open_error;
  std::optional<std::string> start_error;
  bool hold_open = false;   // open() waits until let_open()
  bool unanswered = false;  // every query fails as a server that did not answer in time
  std::vector<std::vector<std::byte>> buffers;
  // Delivered after `buffers`, once the record lets them: what a stream hears later, as a real server's would.
  std::vector<std::vector<std::byte>> later_buffers;
  std::optional<std::string> fail_after_buffers;  // the stream then fails with this description
  std::optional<std::string> only_device;         // the one device whose stream delivers the buffers, when set
};

// What the test can look at after the backend is gone.
struct FakeAudioRecord {
  std::atomic<int> opened{0};
  std::atomic<int> released{0};
  std::atomic<bool> delivered_all{false};
  std::atomic<bool> failed{false};      // the stream's failure has been told
  std::atomic<int> delivered_first{0};  // streams that have delivered their script's `buffers`

  // Lets every stream of the record deliver its script's `later_buffers`.
  void let_later() {
    const std::scoped_lock lock(mutex);
    later_allowed = true;
    changed.notify_all();
  }

  std::mutex mutex;  // guards later_allowed and the streams' stopping flags
  std::condition_variable changed;
  bool later_allowed = false;
};

class FakeAudioBackend final : public audio::AudioBackend {
 public:
  explicit FakeAudioBackend(FakeAudioScript script, std::shared_ptr<FakeAudioRecord> record)
      : script_(std::move(script)), record_(std::move(record)) {}

  void let_open() {
    // Notified under the lock: the capture thread may destroy this backend as soon as it has opened.
    const std::scoped_lock lock(mutex_);
    open_allowed_ = true;
    open_allowed_changed_.notify_all();
  }

  audio::Described<std::optional<audio::CaptureDevice>> default_device(AudioSource source) override {
    if (script_.unanswered) return std::unexpected(std::string(audio::kNoAnswer));
    return source == AudioSource::SystemAudio ? script_.system_audio : script_.microphone;
  }

  audio::Described<audio::StreamFormat> default_format(const audio::CaptureDevice&) override {
    if (script_.unanswered) return std::unexpected(std::string(audio::kNoAnswer));
    return script_.format;
  }

  audio::Described<std::unique_ptr<audio::CaptureStream>> open(const audio::CaptureDevice& device,
                                                               const audio::StreamFormat&, audio::DataCallback on_data,
                                                               audio::ErrorCallback on_error) override {
    if (script_.hold_open) {
      std::unique_lock lock(mutex_);
      open_allowed_changed_.wait(lock, [&] { return open_allowed_; });
    }
    if (script_.open_error) return std::unexpected(*script_.open_error);
    ++record_->opened;
    const bool delivers = !script_.only_device || *script_.only_device == device.id;
    return std::make_unique<Stream>(script_, delivers, record_, std::move(on_data), std::move(on_error));
  }

 private:
  class Stream final : public audio::CaptureStream {
   public:
    Stream(const FakeAudioScript& script, bool delivers, std::shared_ptr<FakeAudioRecord> record,
           audio::DataCallback on_data, audio::ErrorCallback on_error)
        : script_(script),
          delivers_(delivers),
          record_(std::move(record)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() override {
      {
        const std::scoped_lock lock(record_->mutex);
        stopping_ = true;
        record_->changed.notify_all();
      }
      if (worker_.joinable()) worker_.join();
      on_data_ = nullptr;
      on_error_ = nullptr;
      ++record_->released;
    }

    audio::Described<void> start() override {
      if (script_.start_error) return std::unexpected(*script_.start_error);
      worker_ = std::thread([this] {
        if (delivers_ && !deliver()) return;
        record_->delivered_all = true;
        if (!script_.fail_after_buffers) return;
        on_error_(*script_.fail_after_buffers);
        record_->failed = true;
        on_data_ = nullptr;
        on_error_ = nullptr;
      });
      return {};
    }

   private:
    // False when the stream was released before its later buffers were let through.
    bool deliver() {
      for (const auto& buffer : script_.buffers) on_data_(buffer);
      ++record_->delivered_first;
      if (script_.later_buffers.empty()) return true;
      {
        std::unique_lock lock(record_->mutex);
        record_->changed.wait(lock, [&] { return record_->later_allowed || stopping_; });
        if (stopping_) return false;
      }
      for (const auto& buffer : script_.later_buffers) on_data_(buffer);
      return true;
    }

    const FakeAudioScript& script_;
    const bool delivers_;
    std::shared_ptr<FakeAudioRecord> record_;
    audio::DataCallback on_data_;
    audio::ErrorCallback on_error_;
    bool stopping_ = false;  // guarded by the record's mutex
    std::thread worker_;
  };

  FakeAudioScript script_;
  std::shared_ptr<FakeAudioRecord> record_;
  std::mutex mutex_;  // guards open_allowed_
  std::condition_variable open_allowed_changed_;
  bool open_allowed_ = false;
};

}  // namespace tavik::fakes
