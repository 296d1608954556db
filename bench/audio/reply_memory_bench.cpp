// What a speech endpoint's reply can cost, whatever it sends: one ten-second utterance is transcribed against a
// loopback endpoint that answers properly (the anchor), with a body that never ends, with a 50 MB JSON array,
// with the largest reply that is still read (a JSON array, the text that parses into the largest tree for its
// size; it is no transcription, so it is tried three times), with an error body that never ends (three
// attempts), and with a 50 MB error message. Two peaks are measured: the heap in use above the start (a counting
// allocator that sees every operator new of every thread), and the growth of the process's peak resident size
// (VmHWM, reset before each case through /proc/self/clear_refs), which also sees libcurl's own buffers. Both are
// printed as multiples of the anchor's heap peak: what an ordinary utterance holds anyway (its samples, its
// WAV file, its request). Goal: no reply costs more than 10 times that; the worst is the largest reply that is
// read, whose parse tree takes about 40 times its 256 KiB, some 6 times the anchor on the heap.

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/transcribe.hpp"
#include "heap/counted_heap.hpp"
#include "support/raw_stream_server.hpp"

namespace tavik::audio {
namespace {

constexpr std::size_t kFiftyMegabytes = std::size_t{50} << 20;
constexpr std::size_t kPiece = std::size_t{64} << 10;

std::string head(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
}

using Write = std::function<bool(std::string_view)>;

// Writes `prefix`, then `filler` until `size` bytes have gone (forever when `size` is 0), then `suffix`.
std::function<void(const Write&)> body_of(std::string prefix, char filler, std::size_t size, std::string suffix) {
  return [=](const Write& write) {
    if (!write(prefix)) return;
    const std::string piece(kPiece, filler);
    for (std::size_t sent = prefix.size(); size == 0 || sent + suffix.size() < size;) {
      const std::size_t take = size == 0 ? kPiece : std::min(kPiece, size - suffix.size() - sent);
      if (!write(std::string_view(piece).substr(0, take))) return;
      sent += take;
    }
    write(suffix);
  };
}

// "[0,0,...,0]" of exactly `size` bytes: the cheapest text for the most parsed values.
std::function<void(const Write&)> zeros_array(std::size_t size) {
  return [size](const Write& write) {
    std::string piece;
    for (std::size_t i = 0; i < kPiece / 2; ++i) piece += "0,";
    if (!write("[")) return;
    std::size_t sent = 1;
    while (sent + 2 < size) {
      const std::size_t take = std::min(piece.size(), (size - 2 - sent) & ~std::size_t{1});
      if (take == 0) break;
      if (!write(std::string_view(piece).substr(0, take))) return;
      sent += take;
    }
    write(sent + 2 == size ? "0]" : "]");
  };
}

struct Mode {
  const char* name;
  std::string head;
  std::function<void(const Write&)> body;
};

std::vector<Mode> modes() {
  return {
      {"ordinary reply", head(200, "OK"),
       [](const Write& write) { write(R"({"text":"What is the capital of France?","language":"en"})"); }},
      {"endless 200 body", head(200, "OK"), body_of(R"({"text":")", 'a', 0, "")},
      {"50 MB JSON array", head(200, "OK"), zeros_array(kFiftyMegabytes)},
      {"largest reply read, a JSON array", head(200, "OK"), zeros_array(transcribe::kReplyLimit)},
      {"endless 503 body", head(503, "Service Unavailable"), body_of("", 'e', 0, "")},
      {"50 MB error message", head(413, "Payload Too Large"),
       body_of(R"({"error":{"message":")", 'm', kFiftyMegabytes, R"("}})")},
  };
}

// Ten seconds of a voiced tone: an utterance of ordinary length.
std::vector<float> utterance() {
  std::vector<float> samples(160'000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / 16000));
  return samples;
}

std::int64_t status_kilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::atoll(line.c_str() + std::string_view(field).size());
  return 0;
}

struct Peak {
  std::int64_t heap = 0;
  std::int64_t resident = 0;
};

Peak peak_while_transcribing(const Mode& mode) {
  bench::RawStreamServer server(mode.body, mode.head);
  const std::vector<float> samples = utterance();
  auto client = http::Client::build({.timeout = std::chrono::seconds(30), .user_agent = "Tavik/0.1.0"});
  Settings settings;
  settings.privacy.keep_transmission_log = false;
  TranscriberConfig config{.base_url = server.base_url() + "/v1",
                           .api_key = "sk-bench",
                           .model = "whisper-large-v3-turbo",
                           .client = *client};
  config.uploads = UploadPolicy{.privacy = std::make_shared<privacy::PrivacyState>(),
                                .settings = [settings] { return settings; },
                                .provider = ProviderId::OpenAiCompatible};

  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t resident_before = status_kilobytes("VmRSS:");
  const std::size_t heap_before = bench::heap_in_use();
  bench::reset_heap_peak();
  auto outcome = transcribe::transcribe(config, samples, {});
  benchmark::DoNotOptimize(outcome);
  return Peak{static_cast<std::int64_t>(bench::heap_peak() - heap_before),
              (status_kilobytes("VmHWM:") - resident_before) * 1024};
}

void BM_ReplyPeakMemory(benchmark::State& state) {
  const std::vector<Mode> all = modes();
  const Mode& mode = all.at(static_cast<std::size_t>(state.range(0)));
  Peak anchor;
  Peak peak;
  for (auto _ : state) {
    anchor = peak_while_transcribing(all.front());
    peak = peak_while_transcribing(mode);
  }
  const auto times_anchor = [&](std::int64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(anchor.heap, 1));
  };
  state.counters["heap_x_anchor"] = times_anchor(peak.heap);
  state.counters["rss_growth_x_anchor"] = times_anchor(peak.resident);
  state.SetLabel(std::string(mode.name) + " (goal: both under 10)");
}
BENCHMARK(BM_ReplyPeakMemory)->DenseRange(0, 5)->ArgName("mode")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::audio
