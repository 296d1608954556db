#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/sinks/null_sink.h>

#include "logging/line.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"

namespace {

using tavik::log::Level;

// The process-wide logger with the default filter, writing to a daily file in a scratch directory that is
// removed when the benchmarks end.
class InstalledLogger {
 public:
  InstalledLogger() {
    ::unsetenv("TAVIK_LOG");
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("bench_logging: no scratch directory");
      std::exit(1);
    }
    directory_ = pattern;
    guard_ = tavik::logging::install(directory_ / "logs");
  }
  ~InstalledLogger() {
    guard_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::uint64_t dropped_lines() const { return guard_ ? guard_->dropped_lines() : 0; }

 private:
  std::filesystem::path directory_;
  std::optional<tavik::logging::WriterGuard> guard_;
};

InstalledLogger& installed() {
  static InstalledLogger logger;
  return logger;
}

void BM_EnabledRefusesDebug(benchmark::State& state) {
  installed();
  for (auto _ : state) benchmark::DoNotOptimize(tavik::log::enabled(Level::Debug, "tavik_lib::db"));
}
BENCHMARK(BM_EnabledRefusesDebug);

void BM_EnabledAcceptsInfo(benchmark::State& state) {
  installed();
  for (auto _ : state) benchmark::DoNotOptimize(tavik::log::enabled(Level::Info, "tavik_lib::providers::openai"));
}
BENCHMARK(BM_EnabledAcceptsInfo);

// A debug event below every directive of the default filter: stops at the first compare.
void BM_DroppedDebugEvent(benchmark::State& state) {
  installed();
  std::int64_t rows = 0;
  for (auto _ : state) tavik::log::debug("tavik_lib::db", "db.statement.done", {{"rows", ++rows}, {"sql", "SELECT 1"}});
}
BENCHMARK(BM_DroppedDebugEvent);

// An info event of a library target: dropped only after the directives are searched.
void BM_DroppedInfoOfOtherTarget(benchmark::State& state) {
  installed();
  std::int64_t bytes = 0;
  for (auto _ : state)
    tavik::log::info("curl::multi", "http.request.sent", {{"bytes", ++bytes}, {"host", "localhost"}});
}
BENCHMARK(BM_DroppedInfoOfOtherTarget);

// Formatted on this thread and queued for the worker, which appends it to the day's file.
void BM_AcceptedEvent(benchmark::State& state) {
  auto& logger = installed();
  const std::uint64_t dropped_before = logger.dropped_lines();
  std::int64_t rows = 0;
  for (auto _ : state) {
    tavik::log::info("tavik_lib::db", "db.statement.done",
                     {{"rows", ++rows},
                      {"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
                      {"elapsed_ms", 1.25},
                      {"error", "Database error: database is locked"}});
  }
  state.counters["dropped"] = static_cast<double>(logger.dropped_lines() - dropped_before);
}
BENCHMARK(BM_AcceptedEvent);
BENCHMARK(BM_AcceptedEvent)->Threads(4);

// The same event through a logger whose worker writes to a sink that discards: what the caller pays with
// a queue that never fills.
void BM_AcceptedEventDiscardingSink(benchmark::State& state) {
  static const auto logger = [] {
    auto writer = tavik::logging::NonBlockingWriter::start(std::make_shared<spdlog::sinks::null_sink_mt>());
    return std::make_unique<tavik::logging::Logger>(tavik::logging::default_filter(), tavik::logging::LoggerOptions{},
                                                    writer ? *writer : nullptr);
  }();
  std::int64_t rows = 0;
  for (auto _ : state) {
    const tavik::log::Field fields[] = {{"rows", ++rows},
                                        {"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
                                        {"elapsed_ms", 1.25},
                                        {"error", "Database error: database is locked"}};
    if (logger->enabled(Level::Info, "tavik_lib::db"))
      logger->write(Level::Info, "tavik_lib::db", "db.statement.done", fields);
  }
}
BENCHMARK(BM_AcceptedEventDiscardingSink);
BENCHMARK(BM_AcceptedEventDiscardingSink)->Threads(4);

// A full queue: the line is formatted, refused and counted; the caller never waits.
void BM_AcceptedEventQueueFull(benchmark::State& state) {
  static const auto logger = [] {
    auto writer = tavik::logging::NonBlockingWriter::start(std::make_shared<spdlog::sinks::null_sink_mt>(), 0);
    return std::make_unique<tavik::logging::Logger>(tavik::logging::default_filter(), tavik::logging::LoggerOptions{},
                                                    writer ? *writer : nullptr);
  }();
  std::int64_t rows = 0;
  for (auto _ : state) {
    const tavik::log::Field fields[] = {{"rows", ++rows}, {"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"}};
    logger->write(Level::Info, "tavik_lib::db", "db.statement.done", fields);
  }
}
BENCHMARK(BM_AcceptedEventQueueFull);

void BM_FormatLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  const tavik::log::Field fields[] = {{"rows", 42},
                                      {"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
                                      {"elapsed_ms", 1.25},
                                      {"error", "Database error: database is locked"}};
  std::string line;
  for (auto _ : state) {
    line.clear();
    tavik::logging::append_line(line, now, Level::Info, "tavik_lib::db", "db.statement.done", fields, false);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
