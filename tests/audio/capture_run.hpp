#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture.hpp"
#include "runtime/timer.hpp"

namespace tavik::audio::test {

// How long a test gives a capture thread that must not end by itself to show that it does not.
inline constexpr std::chrono::milliseconds kAWhile{150};

// One capture thread as a listening run starts it, with the ends the starter keeps.
struct CaptureRun {
  runtime::Receiver<listener::Chunk> chunks;
  capture::ReportReceiver report;
  std::stop_source stop;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  CaptureRun(std::unique_ptr<AudioBackend> backend, AudioSource source)
      : CaptureRun(std::stop_source(), std::move(backend), source, runtime::Channel<listener::Chunk>::open(256),
                   capture::report_channel()) {}
  // With a backend made as a listening run makes it: its waits on the sound server end at the capture's stop.
  CaptureRun(const std::function<std::unique_ptr<AudioBackend>(std::stop_token)>& make_backend, AudioSource source,
             std::stop_source capture_stop = {})
      : CaptureRun(capture_stop, make_backend(capture_stop.get_token()), source,
                   runtime::Channel<listener::Chunk>::open(256), capture::report_channel()) {}
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;
  ~CaptureRun() { stop_and_join(); }

  // True when the thread ended within the limit; a thread that did not is still joined, so a hang shows as
  // the test's own time-out rather than a crash.
  bool stop_and_join(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    stop.request_stop();
    const bool in_time = wait_until_ended(limit);
    if (thread.joinable()) thread.join();
    return in_time;
  }

  bool wait_until_ended(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return *ended;
  }

 private:
  CaptureRun(std::stop_source capture_stop, std::unique_ptr<AudioBackend> backend, AudioSource source,
             std::pair<runtime::Sender<listener::Chunk>, runtime::Receiver<listener::Chunk>> chunk_ends,
             std::pair<capture::ReportSender, capture::ReportReceiver> report_ends)
      : chunks(std::move(chunk_ends.second)), report(std::move(report_ends.second)), stop(std::move(capture_stop)) {
    thread =
        std::thread([backend = std::move(backend), source, chunk_sender = std::move(chunk_ends.first),
                     report_sender = std::move(report_ends.first), stop = stop.get_token(), ended = ended]() mutable {
          capture::run_capture_thread(*backend, source, std::move(chunk_sender), stop, std::move(report_sender));
          backend.reset();
          *ended = true;
        });
  }
};

struct Received {
  std::vector<listener::Chunk> chunks;
  bool closed = false;  // every sender was gone before the limit
};

// Every chunk until the channel closes, `samples` samples have arrived, or `limit` passes.
inline Received receive_chunks(runtime::Receiver<listener::Chunk>& receiver, std::chrono::milliseconds limit,
                               std::size_t samples = SIZE_MAX) {
  std::stop_source timeout;
  std::jthread timer([&](std::stop_token cancelled) {
    if (runtime::sleep_for(limit, cancelled)) timeout.request_stop();
  });
  Received received;
  std::size_t count = 0;
  while (count < samples) {
    std::optional<listener::Chunk> chunk = receiver.receive(timeout.get_token());
    if (!chunk) {
      received.closed = !timeout.stop_requested();
      break;
    }
    count += chunk->size();
    received.chunks.push_back(std::move(*chunk));
  }
  return received;
}

inline std::vector<float> joined(const std::vector<listener::Chunk>& chunks) {
  std::vector<float> all;
  for (const auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

}  // namespace tavik::audio::test
