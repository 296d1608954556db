#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/ask.hpp"
#include "agent/forwarder.hpp"
#include "agent/turn.hpp"
#include "db/db.hpp"
#include "runtime/channel.hpp"
#include "secrets/key_store.hpp"
#include "state/state.hpp"
#include "support/fake_credential_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavik;

double median_microseconds(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  return seconds[seconds.size() / 2] * 1e6;
}

// Counts what it is given; lets the caller wait for the closing update of a turn.
class ClosingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view, std::string payload) override {
    if (payload.starts_with(R"({"type":"completed")") || payload.starts_with(R"({"type":"failed")")) {
      const std::scoped_lock lock(mutex_);
      ++closings_;
      closed_.notify_all();
    }
    return {};
  }
  bool wait_for_closings(int count) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, std::chrono::seconds(10), [&] { return closings_ >= count; });
  }

 private:
  std::mutex mutex_;  // guards closings_
  std::condition_variable closed_;
  int closings_ = 0;
};

// `ask` until `TurnStarted`, with the mock provider and a database that already holds the conversation. Each
// turn is let finish before the next question, as a person asks; only the call itself is timed.
void BM_AskToTurnStarted(benchmark::State& bench) {
  secrets::set_credential_store(std::make_shared<fakes::FakeCredentialStore>());
  std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    bench.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path dir = pattern;
  {
    auto db = db::Db::open(dir / "tavik.db");
    if (!db) {
      bench.SkipWithError("could not open the database");
      return;
    }
    Settings settings;
    settings.providers.active = ProviderId::Mock;
    settings.providers.mock.token_delay_ms = 0;
    AppState state(dir / "tavik.db", dir / "logs", *db, settings);
    auto sink = std::make_shared<ClosingSink>();
    agent::UnavailableScreenReader screen;

    int turns = 0;
    for (int i = 0; i < 20; ++i) {  // warm: the session exists, statements are prepared, history is full
      (void)agent::ask(state, sink, screen, {.question = "Warming up?"});
      sink->wait_for_closings(++turns);
    }
    std::vector<double> samples;
    for (auto _ : bench) {
      const auto start = Clock::now();
      auto started = agent::ask(state, sink, screen, {.question = "How long until the turn starts?"});
      const std::chrono::duration<double> took = Clock::now() - start;
      benchmark::DoNotOptimize(started);
      bench.SetIterationTime(took.count());
      samples.push_back(took.count());
      if (!started || !sink->wait_for_closings(++turns)) {
        bench.SkipWithError("the turn did not end");
        break;
      }
    }
    bench.counters["median_us"] = median_microseconds(std::move(samples));
    state.tasks().abort_and_join_all();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_AskToTurnStarted)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Notes when each update leaves and checks that the pieces keep their order.
class StampingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view, std::string payload) override {
    // {"type":"delta","turnId":"t","text":"<n>"}
    const auto at = payload.find(R"("text":")");
    const long index = at == std::string::npos ? -1 : std::strtol(payload.c_str() + at + 8, nullptr, 10);
    if (index != expected_) in_order_ = false;
    expected_ = index + 1;
    emitted_.fetch_add(1, std::memory_order_release);
    return {};
  }
  std::uint64_t emitted() const { return emitted_.load(std::memory_order_acquire); }
  bool in_order() const { return in_order_; }

 private:
  std::atomic<std::uint64_t> emitted_{0};
  long expected_ = 0;  // only the forwarder's thread touches these two
  bool in_order_ = true;
};

struct Forwarding {
  std::shared_ptr<StampingSink> sink = std::make_shared<StampingSink>();
  runtime::Sender<providers::StreamDelta> sender;
  std::thread forwarder;

  Forwarding() {
    auto [tx, rx] = runtime::Channel<providers::StreamDelta>::open(agent::TURN_CHANNEL_CAPACITY);
    sender = std::move(tx);
    forwarder = std::thread(
        [rx = std::move(rx), sink = sink]() mutable { agent::forward_turn_deltas(std::move(rx), sink, "t", {}); });
  }
  ~Forwarding() { finish(); }

  // Lets the forwarder drain the channel and end.
  void finish() {
    sender.release();
    if (forwarder.joinable()) forwarder.join();
  }
};

// One piece from the provider's side of the channel until the forwarder has handed its update to the sink.
void BM_PieceToEmittedEvent(benchmark::State& bench) {
  Forwarding forwarding;
  std::vector<double> samples;
  long index = 0;
  for (auto _ : bench) {
    const std::uint64_t target = forwarding.sink->emitted() + 1;
    const auto start = Clock::now();
    forwarding.sender.send(providers::stream_delta::Content{std::to_string(index++)});
    while (forwarding.sink->emitted() < target) {
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    bench.SetIterationTime(took.count());
    samples.push_back(took.count());
  }
  bench.counters["median_us"] = median_microseconds(std::move(samples));
}
BENCHMARK(BM_PieceToEmittedEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 10,000 pieces sent as fast as the channel takes them; every one must come out, in order.
void BM_BurstOf10000Pieces(benchmark::State& bench) {
  constexpr int kPieces = 10'000;
  for (auto _ : bench) {
    Forwarding forwarding;
    for (int i = 0; i < kPieces; ++i) forwarding.sender.send(providers::stream_delta::Content{std::to_string(i)});
    forwarding.finish();
    if (forwarding.sink->emitted() != kPieces || !forwarding.sink->in_order()) {
      bench.SkipWithError("pieces were lost or reordered");
      break;
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kPieces);
}
BENCHMARK(BM_BurstOf10000Pieces)->Unit(benchmark::kMillisecond);

}  // namespace
