// What a long streamed answer costs in memory: a 50 MB answer from a loopback chat-completions server, through
// the real turn runner and forwarder, stored in a real SQLite file, with its events handed to a stand-in for
// the window shell, made of its own parts, that does with them what the real one does up to the web view's
// call. The figure is the
// growth of the heap's highest point during the turn (every allocation of the process counted, whatever the
// thread) as a multiple of the answer's size; the growth of the peak resident size (VmHWM) is shown beside it.
// Goal: below 3x.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
#include "heap/counted_heap.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "secrets/key_store.hpp"
#include "shell/event_backlog.hpp"
#include "shell/gtk/event_batch.hpp"
#include "shell/gtk/main_queue.hpp"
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

// The shell's side of an event, made of the GTK shell's own parts: the payload is counted in the event
// backlog and moves through the main thread's queue (a GLib main loop on a thread of its own); there each of
// the two windows' pages takes it into its batch, and a page that is not in a call packs its batch into the
// arguments of the call to the web view. The web view's call itself is left out: the arguments are let go
// once made and the call ends at once, as for a page that keeps up, without fetching its large payloads
// (WebKit reads those out of the shared text in small pieces). The forwarder waits for room in the backlog,
// as it does with the real shell.
class ShellStandIn final : public EventSink {
 public:
  ShellStandIn() {
    std::promise<void> running;
    main_ = std::thread([this, &running] { run(running); });
    running.get_future().wait();
  }
  ~ShellStandIn() override {
    queue_->post([this] { g_main_loop_quit(loop_); });
    main_.join();
  }

  Result<void> emit(std::string_view event, std::string payload_json) override {
    const bool closing =
        payload_json.starts_with(R"({"type":"completed")") || payload_json.starts_with(R"({"type":"failed")");
    shell::SharedPayload payload = backlog_.hold(std::move(payload_json));
    queue_->post([this, event = std::string(event), payload = std::move(payload), closing] {
      for (auto& page : pages_) {
        page.add(event, payload);
        if (page.ready()) deliver(page);
      }
      if (closing) {
        const std::scoped_lock lock(mutex_);
        ++closings_;
        closed_.notify_all();
      }
    });
    return {};
  }

  void wait_for_room() override { backlog_.wait_for_room(); }

  // Waits (bounded) until the main thread has handed on the closing update of `count` turns.
  bool wait_for_closings(int count) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, kDeliveryLimit, [&] { return closings_ >= count; });
  }

 private:
  static void deliver(shell::gtk::EventBatch& page) {
    g_variant_unref(page.start());
    page.finish();
  }

  void run(std::promise<void>& running) {
    // The queue belongs to the thread that makes it, and posts to the default main context, which this loop runs.
    queue_ = std::make_shared<shell::gtk::MainQueue>();
    loop_ = g_main_loop_new(nullptr, FALSE);
    running.set_value();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    queue_->close();
  }

  shell::EventBacklog backlog_;
  std::shared_ptr<shell::gtk::MainQueue> queue_;
  GMainLoop* loop_ = nullptr;
  shell::gtk::EventBatch pages_[2];  // the overlay's and the settings window's; main thread only
  std::mutex mutex_;                 // guards closings_
  std::condition_variable closed_;
  int closings_ = 0;
  std::thread main_;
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
