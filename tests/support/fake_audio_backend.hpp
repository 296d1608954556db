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
  std::optional<std::string> fail_after_buffers;  // the stream then fails with this description
};

// What the test can look at after the backend is gone.
struct FakeAudioRecord {
  std::atomic<int> opened{0};
  std::atomic<int> released{0};
  std::atomic<bool> delivered_all{false};
  std::atomic<bool> failed{false};  // the stream's failure has been told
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

  audio::Described<std::unique_ptr<audio::CaptureStream>> open(const audio::CaptureDevice&, const audio::StreamFormat&,
                                                               audio::DataCallback on_data,
                                                               audio::ErrorCallback on_error) override {
    if (script_.hold_open) {
      std::unique_lock lock(mutex_);
      open_allowed_changed_.wait(lock, [&] { return open_allowed_; });
    }
    if (script_.open_error) return std::unexpected(*script_.open_error);
    ++record_->opened;
    return std::make_unique<Stream>(script_, record_, std::move(on_data), std::move(on_error));
  }

 private:
  class Stream final : public audio::CaptureStream {
   public:
    Stream(const FakeAudioScript& script, std::shared_ptr<FakeAudioRecord> record, audio::DataCallback on_data,
           audio::ErrorCallback on_error)
        : script_(script), record_(std::move(record)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() override {
      if (worker_.joinable()) worker_.join();
      on_data_ = nullptr;
      on_error_ = nullptr;
      ++record_->released;
    }

    audio::Described<void> start() override {
      if (script_.start_error) return std::unexpected(*script_.start_error);
      worker_ = std::thread([this] {
        for (const auto& buffer : script_.buffers) on_data_(buffer);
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
    const FakeAudioScript& script_;
    std::shared_ptr<FakeAudioRecord> record_;
    audio::DataCallback on_data_;
    audio::ErrorCallback on_error_;
    std::thread worker_;
  };

  FakeAudioScript script_;
  std::shared_ptr<FakeAudioRecord> record_;
  std::mutex mutex_;  // guards open_allowed_
  std::condition_variable open_allowed_changed_;
  bool open_allowed_ = false;
};

}  // namespace tavik::fakes
