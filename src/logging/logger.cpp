/*
 * Decides once, when a logger is opened, whether its lines go through the background file writer
 * or straight to the console. The file writer is shared between the logger, which pushes lines,
 * and a guard, whose end drains the queue and stops the worker even while the logger lives on.
 */
#include "logging/logger.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tavik::logging {
namespace {

constexpr std::size_t kKeptLineCapacity = 4096;

}  // namespace

bool ansi_enabled() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer alone would not stop the old writer while a logger still shares it.
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  // A guard that was moved from holds null and stops nothing.
  if (writer_) writer_->shutdown();
}

Logger::Opened Logger::open(Filter filter, const std::optional<std::filesystem::path>& log_directory,
                            LoggerOptions options) {
  if (log_directory) {
    std::error_code error;
    std::filesystem::create_directories(*log_directory, error);
    if (!error) {
      auto sink = UtcDailyFileSink::open(*log_directory, options.clock());
      if (sink) {
        auto writer = NonBlockingWriter::start(std::move(*sink), options.queue_capacity);
        if (writer) {
          // The logger copies the pointer before the guard takes it by move; the other way round
          // the logger would get null and write to the console.
          Opened opened{std::make_unique<Logger>(std::move(filter), std::move(options), *writer), std::nullopt};
          opened.guard.emplace(std::move(*writer));
          return opened;
        }
      }
    }
  }
  return {std::make_unique<Logger>(std::move(filter), std::move(options), nullptr), std::nullopt};
}

Logger::Logger(Filter filter, LoggerOptions options, std::shared_ptr<NonBlockingWriter> writer)
    : filter_(std::move(filter)),
      clock_(std::move(options.clock)),
      writer_(std::move(writer)),
      console_(options.console),
      colour_(options.colour) {}

void Logger::write(log::Level level, std::string_view target, std::string_view event,
                   std::span<const log::Field> fields) const {
  // One reading serves both the printed timestamp and the choice of the day's file, so the two
  // agree.
  const TimePoint now = clock_();
  // Each thread formats into its own buffer, which keeps its capacity from line to line (up to a limit).
  thread_local std::string line;
  line.clear();
  append_line(line, now, level, target, event, fields, writer_ == nullptr && colour_);
  if (writer_) {
    writer_->push(now, line);
  } else {
    // One locked write per line, so lines of different threads never interleave.
    flockfile(console_);
    std::fwrite(line.data(), 1, line.size(), console_);
    std::fflush(console_);
    funlockfile(console_);
  }
  // `clear` keeps the memory, so after a very long line the buffer is swapped for an empty one.
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

}  // namespace tavik::logging
