#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "core/result.hpp"
#include "logging/line.hpp"

namespace tavik::logging {

// "tavik.log.2024-05-01": the file that holds the lines of one UTC day.
std::string log_file_name(std::chrono::sys_days day);

// Appends finished lines to "tavik.log.<UTC date>" in one directory. It moves to the next day's file at the
// first line stamped at or after UTC midnight and never back, so lines queued just before midnight stay in
// the old day's file. Files are opened for appending and created when missing, so a second start on the
// same day continues the same file; old files are left alone.
//
// The payload of each message is the whole line (with its line break): nothing is added. Not locked: the
// writer's one worker thread is its only user.
class UtcDailyFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Opens the file of the day of `now` at once, so a directory that cannot hold it is found before the
  // writer is relied upon.
  static Result<std::shared_ptr<UtcDailyFileSink>> open(const std::filesystem::path& directory, TimePoint now);

  explicit UtcDailyFileSink(std::filesystem::path directory) : directory_(std::move(directory)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  void open_day(std::chrono::sys_days day);

  std::filesystem::path directory_;
  std::chrono::sys_days day_{};
  bool is_open_ = false;
  spdlog::details::file_helper file_;
  spdlog::memory_buf_t buffer_;
};

// The non-blocking writer: callers queue finished lines and return at once; one worker thread hands them,
// in queue order, to the sink. At most `capacity` lines wait (queued or taken but not yet written); a line
// that finds the queue full is dropped and counted, so logging never waits for the disk.
class NonBlockingWriter {
 public:
  static constexpr std::size_t kCapacity = 128'000;

  // Starts the worker thread; fails when it cannot be started.
  static Result<std::shared_ptr<NonBlockingWriter>> start(std::shared_ptr<spdlog::sinks::sink> sink,
                                                          std::size_t capacity = kCapacity);

  // Only `start` makes one, so every writer has its worker.
  class StartKey {
    friend class NonBlockingWriter;
    StartKey() = default;
  };
  NonBlockingWriter(StartKey, std::shared_ptr<spdlog::sinks::sink> sink, std::size_t capacity);
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;
  ~NonBlockingWriter();

  // Queues a copy of a line that ends with its line break. False when it was dropped: the queue is full
  // (counted in `dropped`) or the writer has been shut down.
  bool push(TimePoint time, std::string_view line);

  // Writes out every queued line, then stops the worker; lines pushed afterwards are discarded. Waits for
  // the worker to finish; safe to call more than once.
  void shutdown();

  // Lines refused because the queue was full.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Lines the sink failed to write (a file that could not be opened or written).
  std::uint64_t failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

 private:
  struct QueuedLine {
    TimePoint time;
    std::string text;
  };

  void run();

  const std::shared_ptr<spdlog::sinks::sink> sink_;
  const std::size_t capacity_;

  std::mutex mutex_;  // guards queue_, spare_, unwritten_, stopping_ and worker_idle_
  std::condition_variable wake_;
  std::vector<QueuedLine> queue_;
  // Buffers of written lines, reused for new ones: in steady logging no line allocates, and memory seldom
  // changes threads (allocating on one and freeing on the other contends in malloc).
  std::vector<std::string> spare_;
  std::size_t unwritten_ = 0;  // queued plus taken by the worker and not yet written
  bool stopping_ = false;
  bool worker_idle_ = false;  // the worker waits for lines: the next push must wake it

  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> failed_{0};

  std::mutex join_mutex_;  // guards worker_ against two concurrent shutdowns
  std::thread worker_;
};

}  // namespace tavik::logging
