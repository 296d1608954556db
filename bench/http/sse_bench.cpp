// The event-stream reader's cost for the same bytes split three ways: whole, in 4 KiB reads (what a socket
// hands over) and byte by byte. Goal: every split within 2x of reading the bytes whole, for one long line
// (a large frame still arriving) as for many short events. Byte by byte is also set beside the least any
// reader fed one call per byte and drained after each can cost: for short events that alone is about twice
// the whole read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <benchmark/benchmark.h>

#include "http/sse.hpp"

namespace tavik::http {
namespace {

// Above the line the long-line case reads, so the reader's limit does not end it.
constexpr std::size_t kLongest = std::size_t{64} << 20;

std::string one_long_line(std::size_t size) {
  std::string stream = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  stream.append(size, 'x');
  stream += "\"}}]}\r\n\r\n";
  return stream;
}

std::string many_short_events(std::size_t size) {
  std::string stream;
  while (stream.size() < size) stream += "data: {\"choices\":[{\"delta\":{\"content\":\" word\"}}]}\r\n\r\n";
  return stream;
}

// Seconds per read of each stream fed whole, for the ratio of the other splits; the whole read runs first.
std::map<const std::string*, double>& whole_seconds() {
  static std::map<const std::string*, double> seconds;
  return seconds;
}

// Keeps the bytes fed and notes a line break, handing over to code the compiler cannot see into when one came,
// as the reader does when a line may be complete: the least a reader fed one call per byte can cost, since
// what it holds must then live in memory, not in registers.
class ByteSink {
 public:
  explicit ByteSink(std::size_t capacity) : bytes_(std::make_unique<char8_t[]>(capacity)), capacity_(capacity) {}
  void feed(std::string_view piece) {
    if (capacity_ - size_ < piece.size()) [[unlikely]]
      return;
    if (piece.size() == 1) {
      keep(piece.front());
      return;
    }
    for (const char byte : piece) keep(byte);
  }
  void keep(char byte) {
    if (byte == '\n' || byte == '\r') line_ = true;
    bytes_[size_++] = static_cast<char8_t>(byte);
  }
  std::expected<std::optional<SseEvent>, SseError> next() {
    if (line_) take_line();
    return std::nullopt;
  }
  void end() {}

 private:
  [[gnu::noinline]] void take_line() {
    line_ = false;
    size_ = 0;
    benchmark::ClobberMemory();
  }
  std::unique_ptr<char8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool line_ = false;
};

template <typename Reader>
void read_split(benchmark::State& state, const std::string& stream) {
  constexpr bool floor = std::is_same_v<Reader, ByteSink>;
  const auto step = static_cast<std::size_t>(state.range(0));
  const std::size_t piece = step == 0 ? stream.size() : step;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Reader parser = [&] {
      if constexpr (floor)
        return ByteSink(stream.size());
      else
        return SseParser(kLongest);
    }();
    std::size_t data_bytes = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      parser.feed(std::string_view(stream).substr(at, piece));
      while (auto event = parser.next()) {
        if (!*event) break;
        data_bytes += (*event)->data.size();
      }
    }
    parser.end();
    while (auto event = parser.next()) {
      if (!*event) break;
      data_bytes += (*event)->data.size();
    }
    benchmark::DoNotOptimize(data_bytes);
  }
  const double per_read = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  if (step == 0) {
    whole_seconds()[&stream] = per_read;
  } else if (const auto whole = whole_seconds().find(&stream); whole != whole_seconds().end()) {
    state.counters["x_whole"] = per_read / whole->second;
    if (!floor) state.counters["goal_x_whole"] = 2;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetLabel(floor       ? "floor: a call per byte that only keeps it"
                 : step == 0 ? "whole"
                 : step == 1 ? "byte by byte"
                             : "4 KiB reads");
}

void BM_SseOneLongLine(benchmark::State& state) {
  static const std::string stream = one_long_line(std::size_t{16} << 20);
  read_split<SseParser>(state, stream);
}
BENCHMARK(BM_SseOneLongLine)->ArgName("piece")->Arg(0)->Arg(4096)->Arg(1)->Unit(benchmark::kMillisecond);

const std::string& many_short_events_stream() {
  static const std::string stream = many_short_events(std::size_t{4} << 20);
  return stream;
}

void BM_SseManyShortEvents(benchmark::State& state) { read_split<SseParser>(state, many_short_events_stream()); }
BENCHMARK(BM_SseManyShortEvents)->ArgName("piece")->Arg(0)->Arg(4096)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SseManyShortEventsFloor(benchmark::State& state) { read_split<ByteSink>(state, many_short_events_stream()); }
BENCHMARK(BM_SseManyShortEventsFloor)->ArgName("piece")->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::http
