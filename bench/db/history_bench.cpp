// The history queries a turn and the session list run, on a database of 5,000 sessions and 100,000 messages.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/history.hpp"

namespace tavik::db {
namespace {

constexpr int session_count = 5'000;
constexpr int messages_per_session = 20;

class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    // One second per write, so that every row has its own time, as in real use.
    auto opened = Db::open(dir_ / "tavik.db", [this] { return TimePoint(std::chrono::seconds(++seconds_)); });
    if (!opened) fail(opened.error());
    db_ = std::move(*opened);
    for (int s = 0; s < session_count; ++s) {
      auto session = create_session(*db_, Mode::General);
      if (!session) fail(session.error());
      session_ids_.push_back(session->id);
    }
    // Messages arrive spread over the sessions, like conversations that run side by side.
    for (int m = 0; m < messages_per_session; ++m)
      for (const auto& id : session_ids_) insert(id, m);
  }

  ~Fixture() {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void insert(const std::string& session_id, int index) {
    const StoredMessage message{.id = new_uuid(),
                                .session_id = session_id,
                                .role = index % 2 == 0 ? Role::User : Role::Assistant,
                                .content = std::string(300, 'x'),
                                .created_at = format_timestamp(db_->now()),
                                .provider = index % 2 == 0 ? std::nullopt : std::optional<std::string>("Groq"),
                                .model = index % 2 == 0 ? std::nullopt : std::optional<std::string>("model"),
                                .latency_ms = index % 2 == 0 ? std::nullopt : std::optional<std::int64_t>(900),
                                .stop_reason = std::nullopt};
    if (auto stored = insert_message(*db_, message); !stored) fail(stored.error());
  }

  Db& db() { return *db_; }
  const std::string& session(std::size_t i) const { return session_ids_[i % session_ids_.size()]; }

  [[noreturn]] static void fail(const TavikError& error) {
    std::fprintf(stderr, "bench fixture: %s\n", error.debug().c_str());
    std::abort();
  }

 private:
  std::filesystem::path dir_;
  std::atomic<std::int64_t> seconds_{1'700'000'000};
  std::shared_ptr<Db> db_;
  std::vector<std::string> session_ids_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Times each operation on its own and reports the median and the 99th percentile as counters, besides the
// mean that the library reports (which also carries the occasional write-ahead-log checkpoint).
template <typename Operation>
void run_timed(benchmark::State& state, Operation&& operation) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    operation(i++);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_RecentMessages40(benchmark::State& state) {
  auto& f = fixture();
  run_timed(state, [&](std::size_t i) {
    auto messages = recent_messages(f.db(), f.session(i * 7919), 40);
    if (!messages || messages->size() < messages_per_session) state.SkipWithError("recent_messages failed");
    benchmark::DoNotOptimize(messages);
  });
}
BENCHMARK(BM_RecentMessages40)->Unit(benchmark::kMicrosecond);

void BM_ListSessions50(benchmark::State& state) {
  auto& f = fixture();
  run_timed(state, [&](std::size_t) {
    auto sessions = list_sessions(f.db(), 50);
    if (!sessions || sessions->size() != 50) state.SkipWithError("list_sessions failed");
    benchmark::DoNotOptimize(sessions);
  });
}
BENCHMARK(BM_ListSessions50)->Unit(benchmark::kMicrosecond);

void BM_InsertMessage(benchmark::State& state) {
  auto& f = fixture();
  run_timed(state, [&](std::size_t i) { f.insert(f.session(i * 104729), static_cast<int>(i)); });
}
BENCHMARK(BM_InsertMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik::db
