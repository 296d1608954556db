#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "privacy/masking.hpp"
#include "privacy/privacy.hpp"

namespace tavik::privacy {
namespace {

// Prose and code of the kind a prompt carries, with words that start masking rows but no secret.
const std::string kCleanParagraph =
    "Can you walk me through this function? It reads the token count from the response, checks the password "
    "policy of the account and sends the result to https://api.example.com/v1/report. The secret of a good "
    "review is reading slowly: for (int i = 0; i < n; ++i) total += weights[i] * values[i]; Bearer of bad news, "
    "the build on skylake-ax failed again because ghost_handler was renamed. ";

const std::string kSecretParagraph =
    "export GROQ_API_KEY=gsk_aB3xY7aB3xY7aB3xY7aB3xY7aB3x\n"
    "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N' \\\n"
    "  https://deploy:Tr0ub4dor3x@staging.example.com/status\n"
    "password = 'hunter2hunter2' # AKIAIOSFODNN7EXAMPLE\n";

// Notes and chat of the kind a transcript carries: a secret or two in every line, and text beyond ASCII.
const std::string kDenseParagraph =
    "The quarterly report is due on Friday; ask Dana about the figures. Our staging box answers at "
    "https://deploy:Tr0ub4dor3@staging.example.com/status and the build uses gsk_aB3xY7aB3xY7aB3xY7aB3x. "
    "Remember: password = hunter2hunter2 is not a real one. Tokens like mytoken=abcdefgh1234 stay.\n"
    "Der Bericht über die Zahlen ist fällig; 日本語のメモもあります。 Привет, ça va? token: Zq81vPm2Lk07\n";

std::string text_of(std::size_t size, bool with_secrets) {
  std::string out;
  while (out.size() < size) {
    out += kCleanParagraph;
    if (with_secrets) out += kSecretParagraph;
  }
  out.resize(size);
  return out;
}

void BM_RedactCleanPrompt(benchmark::State& state) {
  const std::string prompt = text_of(4000, false);
  std::vector<std::string> names;
  (void)redact_secrets(true, prompt, names);  // the table is built once, outside the measurement
  for (auto _ : state) {
    names.clear();
    benchmark::DoNotOptimize(redact_secrets(true, prompt, names));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_RedactCleanPrompt)->Unit(benchmark::kMicrosecond);

void BM_RedactMixedMegabyte(benchmark::State& state) {
  const std::string text = text_of(1024 * 1024, true);
  std::vector<std::string> names;
  (void)redact_secrets(true, text, names);
  for (auto _ : state) {
    names.clear();
    benchmark::DoNotOptimize(redact_secrets(true, text, names));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactMixedMegabyte)->Unit(benchmark::kMillisecond);

// The same expressions, compiled with JIT and run over the text one after the other, each from its start to
// its end, doing nothing with the matches: the least any masking with these rows can cost.
class PlainScan {
 public:
  PlainScan() : data_(pcre2_match_data_create(4, nullptr)) {
    for (const std::string_view source : redaction_expressions()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP, &error,
                              &offset, nullptr));
      if (code == nullptr || pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) != 0) std::abort();
      codes_.push_back(std::move(code));
    }
  }

  std::size_t matches(std::string_view text) const {
    std::size_t found = 0;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
    for (const auto& code : codes_) {
      PCRE2_SIZE from = 0;
      while (from <= text.size() && pcre2_jit_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                                    from, 0, data_.get(), nullptr) >= 0) {
        ++found;
        from = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
      }
    }
    return found;
  }

 private:
  struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  struct DataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
  std::vector<Code> codes_;
  std::unique_ptr<pcre2_match_data, DataDeleter> data_;
};

// Ten megabytes of prose, code and secrets, masked and plainly scanned in turn within each iteration, so that
// both figures come from the same moments of the machine. Goal: masking at >= 0.8x the plain scan's speed.
void BM_RedactTenMegabytesBesidePlainScan(benchmark::State& state) {
  std::string text;
  while (text.size() < 10 * 1024 * 1024) text += kDenseParagraph;
  const PlainScan plain;
  std::vector<std::string> names;
  (void)redact_secrets(true, text, names);
  using Clock = std::chrono::steady_clock;
  Clock::duration masking{};
  Clock::duration scanning{};
  for (auto _ : state) {
    names.clear();
    std::string handed_over = text;  // callers hand their own text over
    const auto start = Clock::now();
    benchmark::DoNotOptimize(redact_secrets(true, std::move(handed_over), names));
    const auto masked = Clock::now();
    benchmark::DoNotOptimize(plain.matches(text));
    scanning += Clock::now() - masked;
    masking += masked - start;
  }
  const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(text.size()) / 1e6;
  const auto rate = [&](Clock::duration spent) { return megabytes / std::chrono::duration<double>(spent).count(); };
  state.counters["masking_MBps"] = rate(masking);
  state.counters["plain_scan_MBps"] = rate(scanning);
  state.counters["ratio"] = rate(masking) / rate(scanning);
  state.SetLabel("goal: ratio >= 0.8");
}
// Two seconds at least, whatever the command line asks: runs of a single pass read anywhere from 0.53x to 0.86x.
BENCHMARK(BM_RedactTenMegabytesBesidePlainScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

Settings settings_for(ProviderId provider, bool cloud_ai) {
  Settings settings;
  settings.providers.active = provider;
  settings.privacy.cloud_ai_enabled = cloud_ai;
  return settings;
}

void BM_GateCloudProvider(benchmark::State& state) {
  const PrivacyState privacy;
  const Settings settings = settings_for(ProviderId::Groq, true);
  for (auto _ : state) benchmark::DoNotOptimize(gate(privacy, settings));
}
BENCHMARK(BM_GateCloudProvider);

// Cloud AI off with a local server: the base URL is parsed on every call.
void BM_GateLocalProviderCloudOff(benchmark::State& state) {
  const PrivacyState privacy;
  const Settings settings = settings_for(ProviderId::OpenAiCompatible, false);
  for (auto _ : state) benchmark::DoNotOptimize(gate(privacy, settings));
}
BENCHMARK(BM_GateLocalProviderCloudOff);

void BM_StatusLocalProvider(benchmark::State& state) {
  PrivacyState privacy;
  privacy.pause_for(600);
  const Settings settings = settings_for(ProviderId::OpenAiCompatible, true);
  for (auto _ : state) benchmark::DoNotOptimize(status(privacy, settings, false));
}
BENCHMARK(BM_StatusLocalProvider);

void BM_StatusCloudProvider(benchmark::State& state) {
  const PrivacyState privacy;
  const Settings settings = settings_for(ProviderId::Groq, true);
  for (auto _ : state) benchmark::DoNotOptimize(status(privacy, settings, false));
}
BENCHMARK(BM_StatusCloudProvider);

// A pause running: the status writes its end as a timestamp.
void BM_StatusPausedCloudProvider(benchmark::State& state) {
  PrivacyState privacy;
  privacy.pause_for(600);
  const Settings settings;
  for (auto _ : state) benchmark::DoNotOptimize(status(privacy, settings, false));
}
BENCHMARK(BM_StatusPausedCloudProvider);

// The first question after the base URL changed: libcurl parses it.
void BM_IsLocalBaseUrlChanged(benchmark::State& state) {
  const std::array<std::string, 2> urls{"http://localhost:11434/v1", "https://llm.example.com/v1"};
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(is_local_base_url(urls[next++ % 2]));
}
BENCHMARK(BM_IsLocalBaseUrlChanged);

}  // namespace
}  // namespace tavik::privacy
