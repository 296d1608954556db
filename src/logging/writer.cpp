/*
 * Carries log lines from the threads that log to a daily file written by one worker thread. `push`
 * queues a line under the mutex and returns without touching the file; the worker swaps the whole
 * queue out, writes it with the mutex released and then hands the used strings back for reuse. The
 * sink gets finished lines and chooses the file by each line's own UTC day. `shutdown` lets the
 * worker empty the queue before joining it.
 */
#include "logging/writer.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

namespace tavik::logging {
namespace {

constexpr auto kGatherTime = std::chrono::milliseconds(1);
// Enough spare buffers for the lines of one gathering in busy logging; big ones are not kept.
constexpr std::size_t kSpareLines = 4096;
// Together with the count above this bounds the spare text at about 4 MiB: 4096 strings of up to
// 1024 bytes.
constexpr std::size_t kSpareBytes = 1024;
// A batch vector that grew past this in a burst gives its memory back.
constexpr std::size_t kKeptBatchCapacity = 4096;

}  // namespace

std::string log_file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return fmt::format("tavik.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

Result<std::shared_ptr<UtcDailyFileSink>> UtcDailyFileSink::open(const std::filesystem::path& directory,
                                                                 TimePoint now) {
  auto sink = std::make_shared<UtcDailyFileSink>(directory);
  // Opening reports failure by throwing; as a result value it lets `Logger::open` fall back to the
  // console.
  try {
    sink->open_day(std::chrono::floor<std::chrono::days>(now));
  } catch (const std::exception& failure) {
    return fail(TavikError::platform(failure.what()));
  }
  return sink;
}

void UtcDailyFileSink::open_day(std::chrono::sys_days day) {
  // Cleared first, so that an open that throws leaves the sink marked closed and the next line
  // tries again.
  is_open_ = false;
  file_.open((directory_ / log_file_name(day)).string());
  day_ = day;
  is_open_ = true;
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& message) {
  const auto day = std::chrono::floor<std::chrono::days>(message.time);
  // Only a later day changes the file: a line stamped just before midnight but written after one
  // from the new day goes into the new file. The `max` keeps a retry from going back before
  // `day_`.
  if (!is_open_ || day > day_) open_day(std::max(day, day_));
  buffer_.clear();
  buffer_.append(message.payload.begin(), message.payload.end());
  file_.write(buffer_);
}

void UtcDailyFileSink::flush_() {
  if (is_open_) file_.flush();
}

Result<std::shared_ptr<NonBlockingWriter>> NonBlockingWriter::start(std::shared_ptr<spdlog::sinks::sink> sink,
                                                                    std::size_t capacity) {
  auto writer = std::make_shared<NonBlockingWriter>(StartKey{}, std::move(sink), capacity);
  try {
    // The raw pointer stays valid because the destructor joins the worker; a shared one would keep
    // the writer alive for as long as the worker runs.
    writer->worker_ = std::thread([raw = writer.get()] { raw->run(); });
  } catch (const std::system_error& failure) {
    return fail(TavikError::platform(fmt::format("could not start the log writer: {}", failure.what())));
  }
  return writer;
}

NonBlockingWriter::NonBlockingWriter(StartKey, std::shared_ptr<spdlog::sinks::sink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  spare_.reserve(kSpareLines);
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

bool NonBlockingWriter::push(TimePoint time, std::string_view line) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // The count includes the batch being written, so a slow disk can't let a second full queue
    // build up behind it.
    if (unwritten_ >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    std::string text;
    if (!spare_.empty()) {
      text = std::move(spare_.back());
      spare_.pop_back();
    }
    // Assigning into a spare string reuses its memory, so a line that fits needs no allocation.
    text.assign(line);
    queue_.push_back({time, std::move(text)});
    ++unwritten_;
    // One wake-up per idle spell: the worker takes everything queued when it wakes.
    wake = std::exchange(worker_idle_, false);
  }
  if (wake) wake_.notify_one();
  return true;
}

void NonBlockingWriter::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, or the worker could test the flag, miss the change and fall asleep
    // after the notification.
    stopping_ = true;
  }
  wake_.notify_one();
  // Guard and destructor may both come here: a second caller waits for the join, then finds the
  // thread no longer joinable.
  const std::lock_guard lock(join_mutex_);
  if (worker_.joinable()) worker_.join();
}

void NonBlockingWriter::run() {
  std::vector<QueuedLine> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) {
        worker_idle_ = true;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        worker_idle_ = false;
        // Let a burst gather: its callers find the worker busy and queue without waking it, one by one.
        wake_.wait_for(lock, kGatherTime, [this] { return stopping_; });
      }
      if (queue_.empty()) return;  // stopping, and everything is written
      // The swap holds the lock only briefly and gives the queue the emptied vector of the last
      // round, with its capacity.
      batch.swap(queue_);
    }
    for (const auto& line : batch) {
      try {
        // The level given here never reaches the daily file, since `UtcDailyFileSink` writes the
        // payload alone.
        const spdlog::details::log_msg message(line.time, spdlog::source_loc{}, "", spdlog::level::info,
                                               spdlog::string_view_t(line.text));
        sink_->log(message);
      } catch (const std::exception&) {
        failed_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    try {
      sink_->flush();
    } catch (const std::exception&) {
      // The next batch tries again; its lines are counted if they fail.
    }
    {
      const std::lock_guard lock(mutex_);
      // Room in the queue is given back only after the sink has been handed the whole batch,
      // failed lines included.
      unwritten_ -= batch.size();
      for (auto& line : batch) {
        if (spare_.size() == kSpareLines) break;
        if (line.text.capacity() <= kSpareBytes) spare_.push_back(std::move(line.text));
      }
    }
    batch.clear();
    if (batch.capacity() > kKeptBatchCapacity) batch.shrink_to_fit();
  }
}

}  // namespace tavik::logging
