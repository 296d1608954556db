// Heap use of a long streamed answer, measured with a counting allocator: a ten-minute answer at 50 pieces a
// second is 30,000 pieces, so the call is run for 3,000, 30,000 and 90,000 pieces and the peaks are compared.
// Reasoning pieces are not gathered into the answer, so with them the peak must not grow at all; with content
// pieces it may grow only by the answer text itself.

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "providers/openai.hpp"
#include "support/raw_stream_server.hpp"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_allocation(std::int64_t size) {
  const std::int64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Every block carries its size in front so that a delete knows what it frees.
void* counted_new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  note_allocation(static_cast<std::int64_t>(size));
  return reinterpret_cast<char*>(block) + 16;
}

void counted_delete(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - 16);
  live_bytes.fetch_sub(static_cast<std::int64_t>(*block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_delete(pointer); }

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
  const std::int64_t base = live_bytes.load();
  peak_bytes.store(base);
  auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
    return provider.stream_chat(ChatRequest{.model = "m"}, std::move(tx), {});
  });
  while (receiver.receive()) {
  }
  const auto answer_size = outcome.get().value().text.size();
  benchmark::DoNotOptimize(answer_size);
  return peak_bytes.load() - base;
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
