#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/line.hpp"
#include "logging/log.hpp"
#include "logging/writer.hpp"

namespace tavik::logging {

// Colour codes on standard output unless NO_COLOR is set to a non-empty value.
bool ansi_enabled();

// Keeps the log file's writer running. Releasing it writes out every queued line and stops the worker
// thread; lines logged after that are not written.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped_lines() const { return writer_ ? writer_->dropped() : 0; }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

// What a logger takes from its surroundings; tests put their own clock, queue size and stream here.
struct LoggerOptions {
  std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_capacity = NonBlockingWriter::kCapacity;
  std::FILE* console = stdout;   // the standard-output layer's stream
  bool colour = ansi_enabled();  // for the standard-output layer; the file never gets colour
};

// A filter and its one output layer: the daily file through the non-blocking writer, or the console.
class Logger {
 public:
  struct Opened {
    std::unique_ptr<Logger> logger;
    std::optional<WriterGuard> guard;  // present when the logger writes to the log directory
  };

  // With a log directory: creates it (and missing parents), opens today's file and starts the writer;
  // if any of that fails, or without a directory, lines go to the console instead. Never both.
  static Opened open(Filter filter, const std::optional<std::filesystem::path>& log_directory,
                     LoggerOptions options = {});

  Logger(Filter filter, LoggerOptions options, std::shared_ptr<NonBlockingWriter> writer);

  bool enabled(log::Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }

  // Formats the line on the calling thread; the file layer queues it, the console layer writes it at once.
  // Callers ask `enabled` first.
  void write(log::Level level, std::string_view target, std::string_view event,
             std::span<const log::Field> fields) const;

  bool writes_to_file() const { return writer_ != nullptr; }

 private:
  const Filter filter_;
  const std::function<TimePoint()> clock_;
  const std::shared_ptr<NonBlockingWriter> writer_;  // null: the console layer
  std::FILE* const console_;
  const bool colour_;
};

// Installs the process-wide logger behind `log::enabled` and `log::write`: `env_filter()` and the output
// of `Logger::open` for this directory (none: standard output), and forwards GLib's log messages into it.
// Only the first call installs; later calls change nothing and answer no guard. The guard is present
// when lines go to the log directory; keep it until the process ends.
std::optional<WriterGuard> install(const std::optional<std::filesystem::path>& log_directory);

}  // namespace tavik::logging
