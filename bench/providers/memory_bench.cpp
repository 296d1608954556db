// Heap use of a long streamed answer, measured with a counting allocator: a ten-minute answer at 50 pieces a
// second is 30,000 pieces, so the call is run for 3,000, 30,000 and 90,000 pieces and the peaks are compared.
// Reasoning pieces are not gathered into the answer, so with them the peak must not grow at all; with content
// pieces it may grow only by the answer text itself.

#include <future>
#include <string>

#include <benchmark/benchmark.h>

#include "heap/counted_heap.hpp"
#include "providers/openai.hpp"
#include "support/raw_stream_server.hpp"

namespace tavik::providers {
namespace {

// Peak heap (bytes above what was live before) while streaming `pieces` pieces of the given kind.
std::int64_t peak_while_streaming(int pieces, bool reasoning) {
  const std::string event = reasoning ? R"(data: {"choices":[{"delta":{"reasoning":" word"}}]})"
                                        "\n\n"
                                      : R"(data: {"choices":[{"delta":{"content":" word"}}]})"
                                        "\n\n";
  bench::RawStreamServer server([&](const auto& write) {
    for (int i = 0; i < pieces; ++i)
      if (!write(event)) return;
    write("data: [DONE]\n\n");
  });
  OpenAiConfig config{.provider = ProviderId::OpenAiCompatible,
                      .base_url = server.base_url(),
                      .model = "m",
                      .requires_api_key = false,
                      .token_limit_key = "max_tokens"};
  const OpenAiProvider provider(config, *provider_client(config));
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
  const std::size_t base = bench::heap_in_use();
  bench::reset_heap_peak();
  auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
    return provider.stream_chat(ChatRequest{.model = "m"}, std::move(tx), {});
  });
  while (receiver.receive()) {
  }
  const auto answer_size = outcome.get().value().text.size();
  benchmark::DoNotOptimize(answer_size);
  return static_cast<std::int64_t>(bench::heap_peak() - base);
}

void BM_LongStreamHeapPeak(benchmark::State& state) {
  const bool reasoning = state.range(0) == 1;
  const int pieces = static_cast<int>(state.range(1));
  for (auto _ : state) state.counters["peak_heap_B"] = static_cast<double>(peak_while_streaming(pieces, reasoning));
  state.SetLabel(reasoning ? "reasoning pieces (not gathered)" : "content pieces (gathered into the answer)");
}
BENCHMARK(BM_LongStreamHeapPeak)
    ->ArgsProduct({{1, 0}, {3000, 30000, 90000, 270000}})
    ->ArgNames({"reasoning", "pieces"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::providers
