// The history queries a turn and the session list run, and what a turn writes, on a database of 5,000 sessions
// and 100,000 messages; the usage totals and a session's deletion on a long history (1,000 sessions of 100
// messages, 50,000 usage rows); and how long the session list waits while a very large answer is stored.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
  explicit Fixture(Db::FileLayer layer = Db::FileLayer::Gathered) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    // One second per write, so that every row has its own time, as in real use.
    auto opened = Db::open(
        dir_ / "tavik.db", [this] { return TimePoint(std::chrono::seconds(++seconds_)); }, layer);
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

// The history the benchmarks share, one per file layer, made on first use.
Fixture& fixture(Db::FileLayer layer = Db::FileLayer::Gathered) {
  static std::map<Db::FileLayer, std::unique_ptr<Fixture>> instances;
  auto& instance = instances[layer];
  if (!instance) instance = std::make_unique<Fixture>(layer);
  return *instance;
}

// The layer a benchmark run with the argument 0 or 1 weighs: the one the program uses, or SQLite's default
// beside it (the same pragmas, `synchronous` included), which the figure is read against.
Db::FileLayer layer_of(const benchmark::State& state) {
  return state.range(0) == 0 ? Db::FileLayer::Gathered : Db::FileLayer::SqliteDefault;
}
std::string layer_name(const benchmark::State& state) {
  return state.range(0) == 0 ? "gathered log writes" : "SQLite's default layer";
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

// What a turn writes, in the order the turn runner writes it: the question, the session's title, the
// transmission record, the session's activity, an answer of a few paragraphs and its usage.
void BM_TurnWrites(benchmark::State& state) {
  auto& f = fixture(layer_of(state));
  const std::string answer(2'000, 'a');
  run_timed(state, [&](std::size_t i) {
    const std::string& session = f.session(i * 7919);
    const auto store = [&](Role role, const std::string& content) {
      return insert_message(f.db(), StoredMessage{.id = new_uuid(),
                                                  .session_id = session,
                                                  .role = role,
                                                  .content = content,
                                                  .created_at = format_timestamp(f.db().now())});
    };
    const bool written =
        store(Role::User, "How do I read a file line by line?") &&
        title_session_if_untitled(f.db(), session, "How do I read a file line by line?") &&
        insert_transmission(f.db(), NewTransmission{.session_id = session,
                                                    .provider = "Groq",
                                                    .model = "model",
                                                    .destination = "https://api.groq.com/openai/v1/chat/completions",
                                                    .payload_preview = std::string(500, 'p'),
                                                    .context_sources = {"question"},
                                                    .bytes_sent = 4'000}) &&
        touch_session(f.db(), session) && store(Role::Assistant, answer) &&
        insert_usage(f.db(), UsageRecord{.session_id = session,
                                         .provider = "Groq",
                                         .model = "model",
                                         .prompt_tokens = 900,
                                         .completion_tokens = 300,
                                         .total_tokens = 1'200,
                                         .latency_ms = 800});
    if (!written) state.SkipWithError("a turn's writes failed");
  });
  state.SetLabel(layer_name(state));
}
BENCHMARK(BM_TurnWrites)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A long history, written straight through SQL in a few transactions so that building it takes seconds.
class LongHistory {
 public:
  static constexpr int sessions = 1'000;
  static constexpr int messages_per_session = 100;
  static constexpr int usage_rows = 50'000;

  explicit LongHistory(Db::FileLayer layer = Db::FileLayer::Gathered) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = Db::open(
        dir_ / "tavik.db", [this] { return TimePoint(std::chrono::minutes(minutes_)); }, layer);
    if (!opened) Fixture::fail(opened.error());
    db_ = std::move(*opened);
    for (int s = 0; s < sessions; ++s) add_session(messages_per_session, usage_rows / sessions);
    // Timing starts on a settled file, its log copied in (as at a start), not beside that copy.
    auto connection = check(db_->lock());
    check(connection.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  ~LongHistory() {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A session with its messages and usage rows, each a few minutes after the one before, in one transaction.
  std::string add_session(int messages, int usages) {
    const std::string id = new_uuid();
    auto connection = check(db_->lock());
    check(connection.exec("BEGIN"));
    const auto stamp = [this] { return format_timestamp(TimePoint(std::chrono::minutes(minutes_ += 7))); };
    const std::string started = stamp();
    check(check(connection.prepare("INSERT INTO sessions VALUES (?1, 'A session', 'general', ?2, ?2, NULL)"))
              .bind_text(1, id)
              .bind_text(2, started)
              .run());
    const std::string content(300, 'x');
    for (int m = 0; m < messages; ++m)
      check(check(connection.prepare("INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL, NULL)"))
                .bind_text(1, new_uuid())
                .bind_text(2, id)
                .bind_text(3, m % 2 == 0 ? "user" : "assistant")
                .bind_text(4, content)
                .bind_text(5, stamp())
                .run());
    for (int u = 0; u < usages; ++u)
      check(check(connection.prepare(
                      "INSERT INTO usage (session_id, provider, model, prompt_tokens, completion_tokens, "
                      "total_tokens, latency_ms, created_at) VALUES (?1, 'Groq', 'model', 900, 300, 1200, 800, ?2)"))
                .bind_text(1, id)
                .bind_text(2, stamp())
                .run());
    check(connection.exec("COMMIT"));
    return id;
  }

  Db& db() { return *db_; }

  template <typename T>
  static T check(Result<T> result) {
    if (!result) Fixture::fail(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

 private:
  std::filesystem::path dir_;
  std::int64_t minutes_ = 28'000'000;  // early 2023
  std::shared_ptr<Db> db_;
};

LongHistory& long_history(Db::FileLayer layer = Db::FileLayer::Gathered) {
  static std::map<Db::FileLayer, std::unique_ptr<LongHistory>> instances;
  auto& instance = instances[layer];
  if (!instance) instance = std::make_unique<LongHistory>(layer);
  return *instance;
}

void BM_UsageTotalsAllTime(benchmark::State& state) {
  auto& history = long_history();
  run_timed(state, [&](std::size_t) {
    auto totals = usage_summary(history.db(), "0000");
    if (!totals || totals->requests < LongHistory::usage_rows) state.SkipWithError("usage_summary failed");
    benchmark::DoNotOptimize(totals);
  });
  state.SetLabel("goal: under 1 ms");
}
BENCHMARK(BM_UsageTotalsAllTime)->Unit(benchmark::kMicrosecond);

void BM_UsageTotalsLastThirtyDays(benchmark::State& state) {
  auto& history = long_history();
  const std::string since = timestamp_seconds_before(history.db().now(), 30 * 86'400);
  run_timed(state, [&](std::size_t) { benchmark::DoNotOptimize(usage_summary(history.db(), since)); });
  state.SetLabel("goal: under 1 ms");
}
BENCHMARK(BM_UsageTotalsLastThirtyDays)->Unit(benchmark::kMicrosecond);

// Each deletion takes a session of 100 messages and 50 usage rows, made before the clock starts.
void BM_DeleteSession(benchmark::State& state) {
  auto& history = long_history(layer_of(state));
  std::vector<double> micros;
  for (auto _ : state) {
    const std::string id = history.add_session(LongHistory::messages_per_session, 50);
    const auto start = std::chrono::steady_clock::now();
    if (!delete_session(history.db(), id)) state.SkipWithError("delete_session failed");
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    micros.push_back(spent.count() * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // The tail carries the deletions whose commit filled the log, and that copy it back into the file.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.SetLabel(state.range(0) == 0 ? "goal: under 1 ms" : layer_name(state));
}
// A second at least, whatever the command line asks: the tail is rare, and a short run reads it by chance.
BENCHMARK(BM_DeleteSession)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The session list asked for again and again (as the window's History does) while a 50 MB answer is stored;
// the figure is the longest any one listing took. Goal: no listing waits more than a few milliseconds.
void BM_ListSessionsWhileStoringALargeAnswer(benchmark::State& state) {
  auto& history = long_history();
  const std::string session_id = history.add_session(2, 1);
  // The window has listed the sessions before: the first listing's preparing and cold pages are not a wait.
  if (!list_sessions(history.db(), 50)) state.SkipWithError("list_sessions failed");
  std::vector<double> waits_ms;
  double store_ms = 0;
  for (auto _ : state) {
    StoredMessage answer{.id = new_uuid(),
                         .session_id = session_id,
                         .role = Role::Assistant,
                         .content = std::string(50 * 1024 * 1024, 'a'),
                         .created_at = format_timestamp(history.db().now()),
                         .provider = "Groq",
                         .model = "model",
                         .latency_ms = 900,
                         .stop_reason = "stop"};
    std::atomic<bool> storing{true};
    std::thread writer([&] {
      const auto start = std::chrono::steady_clock::now();
      if (!insert_message(history.db(), answer)) std::abort();
      store_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      storing = false;
    });
    while (storing) {
      const auto start = std::chrono::steady_clock::now();
      auto sessions = list_sessions(history.db(), 50);
      if (!sessions) state.SkipWithError("list_sessions failed");
      waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    writer.join();
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  if (!waits_ms.empty()) {
    state.counters["listings"] = static_cast<double>(waits_ms.size());
    state.counters["p50_list_ms"] = waits_ms[waits_ms.size() / 2];
    state.counters["longest_list_wait_ms"] = waits_ms.back();
  }
  state.counters["store_ms"] = store_ms / static_cast<double>(state.iterations());
  state.SetLabel("goal: longest wait under 5 ms");
}
BENCHMARK(BM_ListSessionsWhileStoringALargeAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavik::db
