// A long streamed answer end to end over loopback: libcurl, the event-stream reader, frame parsing, the
// turn's channel and the forwarder, up to the moment each page event is handed to the shell. Goal: at least
// 100 MB/s and 500k frames/s on a 30 MB / 200k-frame answer.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/forwarder.hpp"
#include "agent/turn.hpp"
#include "providers/openai.hpp"
#include "support/raw_stream_server.hpp"

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 200'000;
constexpr double kGoalMegabytesPerSecond = 100;
constexpr double kGoalFramesPerSecond = 500'000;

// The frames a chat-completions server sends for a long answer, about 150 bytes each.
std::string answer_stream(std::size_t frames) {
  static const std::string words[] = {" the",  " quick", " brown", " fox", " jumps",
                                      " over", " a",     " lazy",  " dog", "."};
  std::string stream;
  for (std::size_t i = 0; i < frames; ++i) {
    stream += R"(data: {"id":"chatcmpl-9a8b7c6d5e","object":"chat.completion.chunk",)"
              R"("model":"m","choices":[{"index":0,"delta":{"content":")" +
              words[i % 10] + R"("},"finish_reason":null}]})" + "\n\n";
  }
  stream += "data: [DONE]\n\n";
  return stream;
}

// The shell's side of the hand-off: counts the page events it is given and the bytes of their payloads.
class CountingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view, std::string payload) override {
    bytes_ += payload.size();
    events_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::size_t events() const { return events_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> events_{0};
  std::size_t bytes_ = 0;  // only the forwarder's thread writes it
};

void BM_AnswerStreamToShell(benchmark::State& state) {
  static const std::string stream = answer_stream(kFrames);
  double seconds = 0;
  for (auto _ : state) {
    bench::RawStreamServer server([&](const auto& write) {
      constexpr std::size_t kWrite = 64 * 1024;
      for (std::size_t at = 0; at < stream.size(); at += kWrite)
        if (!write(std::string_view(stream).substr(at, kWrite))) return;
    });
    providers::OpenAiConfig config{.provider = ProviderId::OpenAiCompatible,
                                   .base_url = server.base_url(),
                                   .model = "m",
                                   .requires_api_key = false,
                                   .token_limit_key = "max_tokens"};
    const providers::OpenAiProvider provider(config, *providers::provider_client(config));
    auto sink = std::make_shared<CountingSink>();

    const auto start = Clock::now();
    auto [sender, receiver] = runtime::Channel<providers::StreamDelta>::open(agent::TURN_CHANNEL_CAPACITY);
    std::thread forwarder([receiver = std::move(receiver), sink]() mutable {
      agent::forward_turn_deltas(std::move(receiver), sink, "t", {});
    });
    auto outcome = provider.stream_chat(providers::ChatRequest{.model = "m"}, std::move(sender), {});
    forwarder.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome || sink->events() != kFrames) {
      state.SkipWithError("the answer did not arrive whole");
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = static_cast<double>(stream.size()) * runs / seconds / 1e6;
  state.counters["goal_MB_per_s"] = kGoalMegabytesPerSecond;
  state.counters["frames_per_s"] = static_cast<double>(kFrames) * runs / seconds;
  state.counters["goal_frames_per_s"] = kGoalFramesPerSecond;
  state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
}
BENCHMARK(BM_AnswerStreamToShell)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
