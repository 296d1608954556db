#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "http/sse.hpp"
#include "providers/frames.hpp"
#include "providers/openai.hpp"
#include "support/raw_stream_server.hpp"

namespace tavik::providers {
namespace {

using Clock = std::chrono::steady_clock;

// A recorded-style stream: the frames a chat-completions server sends for a long answer, with the members
// real servers add around the delta.
std::string recorded_stream(std::size_t frames) {
  std::string stream;
  const std::string words[] = {" the", " quick", " brown", " fox", " jumps", " over", " a", " lazy", " dog", "."};
  for (std::size_t i = 0; i < frames; ++i) {
    stream += R"(data: {"id":"chatcmpl-9a8b7c6d5e4f3a2b1c","object":"chat.completion.chunk","created":1718000000,)"
              R"("model":"openai/gpt-oss-120b","system_fingerprint":"fp_abc123","choices":[{"index":0,"delta":)"
              R"({"content":")" +
              words[i % 10] + R"("},"logprobs":null,"finish_reason":null}],"x_groq":{"id":"req_01abc"}})" + "\n\n";
  }
  stream += "data: [DONE]\n\n";
  return stream;
}

// SSE reading plus strict frame parsing over a recorded stream fed in 16 KiB reads, as libcurl hands it over.
void BM_SseAndFrameParsing(benchmark::State& state) {
  const std::string stream = recorded_stream(20000);
  std::size_t frames = 0;
  for (auto _ : state) {
    http::SseParser parser;
    std::size_t content_bytes = 0;
    for (std::size_t at = 0; at < stream.size(); at += 16384) {
      parser.feed(std::string_view(stream).substr(at, 16384));
      while (auto event = parser.next()) {
        if (!*event) break;
        if ((*event)->data == "[DONE]") break;
        auto frame = parse_stream_frame((*event)->data);
        const auto& chunk = std::get<ChatCompletionChunk>(frame.value());
        content_bytes += chunk.choices.front().delta.content->size();
        ++frames;
      }
    }
    benchmark::DoNotOptimize(content_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseAndFrameParsing)->Unit(benchmark::kMillisecond);

// From the moment a piece's bytes are in the client's socket to the moment the receiver can take it from the
// turn's channel: libcurl waking and reading, SSE reading, frame parsing and the channel send. On loopback
// the bytes are in the client's socket when the server's write returns; the time from the start of that
// write (the kernel's own loopback transfer) is reported beside it. The receiver polls the channel so that
// waking a receiving thread is not counted.
void BM_PieceSocketToChannelLatency(benchmark::State& state) {
  constexpr int pieces = 3000;
  std::vector<double> after_write;
  std::vector<double> from_write_start;
  for (auto _ : state) {
    std::atomic<int> received{0};
    bench::RawStreamServer server([&](const auto& write) {
      const std::string event = R"(data: {"choices":[{"delta":{"content":" word"}}]})"
                                "\n\n";
      for (int i = 0; i < pieces; ++i) {
        const auto start = Clock::now();
        if (!write(event)) return;
        const auto written = Clock::now();
        while (received.load(std::memory_order_acquire) <= i) {
        }
        const auto seen = Clock::now();
        after_write.push_back(std::chrono::duration<double, std::micro>(seen - written).count());
        from_write_start.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
      }
      write("data: [DONE]\n\n");
    });
    OpenAiConfig config{.provider = ProviderId::OpenAiCompatible,
                        .base_url = server.base_url(),
                        .model = "m",
                        .requires_api_key = false,
                        .token_limit_key = "max_tokens"};
    const OpenAiProvider provider(config, *provider_client(config));
    auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
    auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
      return provider.stream_chat(ChatRequest{.model = "m"}, std::move(tx), {});
    });
    int count = 0;
    while (count < pieces) {
      if (receiver.try_receive()) received.store(++count, std::memory_order_release);
    }
    while (receiver.receive()) {
    }
    outcome.get();
  }
  const auto percentile = [](std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
  };
  state.counters["median_us"] = percentile(after_write, 0.5);
  state.counters["p90_us"] = percentile(after_write, 0.9);
  state.counters["median_from_write_start_us"] = percentile(from_write_start, 0.5);
}
BENCHMARK(BM_PieceSocketToChannelLatency)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::providers
