// What a long streamed answer costs in memory: a 50 MB answer from a loopback chat-completions server, through
// the real turn runner and forwarder, stored in a real SQLite file, with its events handed to a stand-in for
// the window shell that does with them what the real one does up to the web view's call. The figure is the
// growth of the heap's highest point during the turn (every allocation of the process counted, whatever the
// thread) as a multiple of the answer's size; the growth of the peak resident size (VmHWM) is shown beside it.
// Goal: below 3x.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "agent/turn.hpp"
#include "core/event_sink.hpp"
#include "counted_heap.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "secrets/key_store.hpp"
#include "shell/gtk/event_batch.hpp"
#include "state/state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/raw_stream_server.hpp"

namespace {

using namespace tavik;

constexpr std::size_t kAnswerBytes = 50'000'000;
constexpr std::size_t kPieceBytes = 400;  // a divisor of kAnswerBytes: every piece is whole
constexpr double kGoalMultiple = 3.0;
constexpr auto kDeliveryLimit = std::chrono::seconds(60);

// Pieces of a Markdown answer: prose, quotes, code and text beyond ASCII, with line ends to escape, each
// padded to exactly kPieceBytes bytes.
std::vector<std::string> answer_pieces() {
  const std::vector<std::string> lines{
      "The function reads the whole file before it parses it, so a \"large\" input costs twice its size.\n",
      "```cpp\nauto text = read_all(path);\nif (!text) return fail(text.error());\n```\n",
      "Überprüfen Sie die Eingabe — ou vérifiez l’entrée: 入力を確認してください。\n",
      "- First, keep the buffer;\n- then\tparse it in place;\n- finally, hand over \\ the result.\n",
  };
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string piece;
    while (piece.size() + lines[i].size() <= kPieceBytes) piece += lines[(i + piece.size()) % lines.size()];
    piece.append(kPieceBytes - piece.size(), '.');
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The event-stream frames that carry the pieces, then the usage and the end marker.
struct StreamFrames {
  std::vector<std::string> pieces;
  std::string ending;
};

StreamFrames stream_frames() {
  StreamFrames frames;
  for (const std::string& piece : answer_pieces())
    frames.pieces.push_back("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() +
                            "\n\n");
  frames.ending =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":12500000,"
      "\"total_tokens\":12500020}}\n\ndata: [DONE]\n\n";
  return frames;
}

// The shell's side of an event, as the GTK shell does it: the payload moves into the main thread's queue;
// there each of the two windows' pages takes it into its batch, and a page that is not taking a call packs
// its batch into the arguments of the call to the web view at once. The web view's call itself is left out:
// the packed arguments are let go as soon as they are made, as by a page that keeps up.
class ShellStandIn final : public EventSink {
 public:
  ShellStandIn() : main_([this](std::stop_token stop) { run(stop); }) {}
  ~ShellStandIn() override {
    main_.request_stop();
    changed_.notify_all();
  }

  Result<void> emit(std::string_view event, std::string payload_json) override {
    {
      const std::scoped_lock lock(mutex_);
      queue_.emplace_back([this, event = std::string(event), payload = std::move(payload_json)] {
        for (auto& page : pages_) {
          page.add(event, payload);
          if (page.ready()) deliver(page);
        }
        if (payload.starts_with(R"({"type":"completed")") || payload.starts_with(R"({"type":"failed")")) {
          const std::scoped_lock closed(mutex_);
          ++closings_;
        }
      });
    }
    changed_.notify_all();
    return {};
  }

  // Waits (bounded) until the main thread has handed on the closing update of `count` turns.
  bool wait_for_closings(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeliveryLimit, [&] { return closings_ >= count; });
  }

 private:
  static void deliver(shell::gtk::EventBatch& page) {
    const std::vector<std::string> events = page.start();
    GVariantDict list;
    g_variant_dict_init(&list, nullptr);
    for (std::size_t i = 0; i < events.size(); ++i)
      g_variant_dict_insert(&list, std::to_string(i).c_str(), "s", events[i].c_str());
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "events", g_variant_dict_end(&list));
    g_variant_dict_insert(&arguments, "count", "u", static_cast<guint32>(events.size()));
    GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&arguments));
    g_variant_unref(packed);
    page.finish();
  }

  void run(std::stop_token stop) {
    while (true) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;  // guards queue_ and closings_
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  int closings_ = 0;
  shell::gtk::EventBatch pages_[2];  // the overlay's and the settings window's; main thread only
  std::jthread main_;                // last: it uses the members above
};

std::size_t status_kilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtoul(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  return 0;
}

// Starts a new record of the peak resident size; false where the kernel does not allow it.
bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

class Fixture {
 public:
  Fixture() {
    secrets::set_credential_store(std::make_shared<fakes::FakeCredentialStore>());
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Fixture() {
    state_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool open(const std::string& base_url) {
    if (dir_.empty()) return false;
    auto db = db::Db::open(dir_ / "tavik.db");
    if (!db) return false;
    Settings settings;
    settings.providers.active = ProviderId::OpenAiCompatible;
    settings.providers.openai_compatible.base_url = base_url;
    settings.providers.openai_compatible.model = "loop-model";
    settings.providers.openai_compatible.requires_api_key = false;
    settings.providers.openai_compatible.request_timeout_seconds = 600;
    state_ = std::make_unique<AppState>(dir_ / "tavik.db", dir_ / "logs", *db, std::move(settings));
    return new_session();
  }

  // Each answer is measured in a session of its own, so no turn carries an earlier long answer as history.
  bool new_session() {
    auto session = db::create_session(*state_->db(), Mode::General);
    if (!session) return false;
    session_id_ = session->id;
    return true;
  }

  // Points the provider at another server (each serves one request).
  void use_server(const std::string& base_url) {
    Settings settings = state_->settings_snapshot();
    settings.providers.openai_compatible.base_url = base_url;
    state_->replace_settings(std::move(settings));
  }

  agent::TurnInputs turn(std::string question) {
    return agent::TurnInputs{.turn_id = "turn-" + std::to_string(++turns_),
                             .settings = state_->settings_snapshot(),
                             .request = agent::TurnRequest{.session_id = session_id_, .question = std::move(question)},
                             .context = state_->turn_context()};
  }

  AppState& state() { return *state_; }

  // The length of the newest stored answer, read back from the file.
  std::size_t stored_answer_size() {
    auto rows = db::recent_messages(*state_->db(), session_id_, 1);
    return rows && !rows->empty() ? rows->front().content.size() : 0;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<AppState> state_;
  std::string session_id_;
  int turns_ = 0;
};

// A server that streams `frames` as one answer of `pieces` pieces.
std::unique_ptr<bench::RawStreamServer> answer_server(const StreamFrames& frames, std::size_t pieces) {
  return std::make_unique<bench::RawStreamServer>([&frames, pieces](const auto& write) {
    for (std::size_t i = 0; i < pieces; ++i)
      if (!write(frames.pieces[i % frames.pieces.size()])) return;
    write(frames.ending);
  });
}

void BM_LongAnswerPeakMemory(benchmark::State& bench) {
  const StreamFrames frames = stream_frames();
  Fixture fixture;
  auto server = answer_server(frames, 100);
  if (!fixture.open(server->base_url())) {
    bench.SkipWithError("could not open the database");
    return;
  }
  auto shell = std::make_shared<ShellStandIn>();
  int closings = 0;
  // A short turn first: prepared statements, the HTTP client and the shell's queue are made once per process.
  agent::run_turn_task(fixture.turn("Warm up."), shell, fixture.state(), {});
  if (!shell->wait_for_closings(++closings)) {
    bench.SkipWithError("the warm-up turn did not end");
    return;
  }

  double highest_multiple = 0;
  double highest_resident_multiple = 0;
  for (auto _ : bench) {
    server = answer_server(frames, kAnswerBytes / kPieceBytes);
    fixture.use_server(server->base_url());
    if (!fixture.new_session()) {
      bench.SkipWithError("could not start a session");
      return;
    }
    agent::TurnInputs turn = fixture.turn("Write it all out.");
    const bool resident = reset_resident_peak();
    const std::size_t resident_before = status_kilobytes("VmRSS:");
    bench::reset_heap_peak();
    const std::size_t heap_before = bench::heap_in_use();

    agent::run_turn_task(std::move(turn), shell, fixture.state(), {});
    const bool delivered = shell->wait_for_closings(++closings);

    const std::size_t heap_growth = bench::heap_peak() - heap_before;
    const std::size_t resident_growth = (status_kilobytes("VmHWM:") - resident_before) * 1024;
    if (!delivered || fixture.stored_answer_size() != kAnswerBytes) {
      bench.SkipWithError("the answer was not stored and delivered whole");
      return;
    }
    highest_multiple = std::max(highest_multiple, static_cast<double>(heap_growth) / kAnswerBytes);
    if (resident)
      highest_resident_multiple =
          std::max(highest_resident_multiple, static_cast<double>(resident_growth) / kAnswerBytes);
  }
  bench.counters["answer_MB"] = kAnswerBytes / 1e6;
  bench.counters["heap_peak_x_answer"] = highest_multiple;
  bench.counters["goal_below_x"] = kGoalMultiple;
  bench.counters["resident_peak_x_answer"] = highest_resident_multiple;
}
BENCHMARK(BM_LongAnswerPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
