/*
 * Feeds OpenAiProvider replies that are endless, very large, finely chopped or stalled, and checks
 * that each call still ends in the expected error or the full answer. Every case starts its own
 * loopback server with a drip script and streams one request from it. The receiving side adds up
 * content bytes and drops the text, while a heap meter runs for the length of the call. Each case
 * is then judged on its outcome, the bytes delivered and the peak of memory.
 */
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/openai.hpp"
#include "providers/stream_fixture.hpp"
#include "support/heap_peak.hpp"
#include "support/loopback_server.hpp"

namespace tavik::providers {
namespace {

using namespace std::chrono_literals;
using tavik::testing::DripScript;
using tavik::testing::HeapPeak;
using tavik::testing::LoopbackServer;
using testing::content_event;
using testing::provider_for;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Received {
  Result<ChatOutcome> outcome;
  std::size_t content_bytes = 0;
  std::size_t heap_peak = 0;
};

// Streams one answer while the receiving end only counts what arrives, so the heap measured is the call's.
Received stream_counting(const OpenAiProvider& provider) {
  // Starts before the channel and the worker thread exist, so what they allocate is part of the
  // peak.
  HeapPeak heap;
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
  auto outcome = std::async(std::launch::async, [&provider, tx = std::move(sender)]() mutable {
    return provider.stream_chat(testing::short_request(), std::move(tx), {});
  });
  std::size_t content_bytes = 0;
  while (auto delta = receiver.receive())
    if (const auto* content = std::get_if<stream_delta::Content>(&*delta)) content_bytes += content->text.size();
  // The outcome is fetched before the peak is read, because the worker may go on allocating until
  // its call returns.
  Received received{outcome.get(), content_bytes, 0};
  received.heap_peak = heap.above_start();
  return received;
}

// A content frame cut into pieces of `piece` bytes, each written on its own.
std::vector<std::string> cut(const std::string& frame, std::size_t piece) {
  std::vector<std::string> pieces;
  // substr stops at the end of the frame, so the last piece may be shorter. The size must be above
  // zero, or the loop would not advance.
  for (std::size_t at = 0; at < frame.size(); at += piece) pieces.push_back(frame.substr(at, piece));
  return pieces;
}

TEST(OpenAiStreamFaults, EndsOrFinishesEveryHostileReplyWithinABoundedHeap) {
  struct Case {
    std::string name;
    DripScript script;
    std::uint64_t timeout_seconds;
    // Matched as a prefix, which leaves room for wording that follows it, such as the transport's
    // own description of a failure.
    std::optional<std::string> failure;  // the error as the user sees it; none for an answer
    std::size_t content_bytes;
    std::size_t heap_bound;
  };
  const std::string big_piece = content_event(std::string(4096, 'a'));
  // The large answer is one frame plus 4999 repeats, so 5000 times 4096 bytes. The unfinished line
  // grows by 1 MiB at a time until it passes the 8 MiB limit. The stalled stream is silent for 10
  // seconds against a timeout of 1, so the timeout comes first, and the 7 bytes of "partial" sent
  // before it still count as delivered.
  const std::vector<Case> cases = {
      {"an error body that never ends",
       {.pieces = {std::string(64 * 1024, 'x')},
        .status = 500,
        .content_type = "text/plain",
        .repeat_last_until_gone = true},
       10,
       "Groq returned an error: the provider is having trouble",
       0,
       4 * kMiB},
      {"a line that never ends",
       {.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"", std::string(kMiB, 'x')},
        .repeat_last_until_gone = true},
       10,
       "Groq returned an error: the response stream sent a line longer than 8 MiB",
       0,
       48 * kMiB},
      {"a 20 MB answer", {.pieces = {big_piece}, .repeat_last = 4999}, 60, std::nullopt, 5000 * 4096, 80 * kMiB},
      {"a 2 MiB frame dripped in 1 KiB pieces",
       {.pieces = cut(content_event(std::string(2 * kMiB, 'd')), 1024)},
       60,
       std::nullopt,
       2 * kMiB,
       24 * kMiB},
      {"a stream that stalls",
       {.pieces = {content_event("partial")}, .stall_at_end = 10s},
       1,
       "Network problem: the response stream ended unexpectedly: Transport error: ",
       7,
       4 * kMiB},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, c.script));
    server.start();
    // The provider is a temporary that the worker uses by reference. It lives until this statement
    // ends, and stream_counting does not return before the worker is done.
    const Received received =
        stream_counting(provider_for(server.url("/v1"), ProviderId::Groq, "test-key", c.timeout_seconds));
    server.stop();

    if (c.failure) {
      // Must stop here on a success, because the next check reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(received.outcome.has_value()) << c.name;
      EXPECT_TRUE(received.outcome.error().message().starts_with(*c.failure))
          << c.name << ": " << received.outcome.error().message();
    } else {
      ASSERT_TRUE(received.outcome.has_value()) << c.name << ": " << received.outcome.error().message();
      EXPECT_EQ(received.outcome->text.size(), c.content_bytes) << c.name;
    }
    // Checked for failures too: content that arrived before the error must have reached the
    // receiver, and an error body must not be passed on as content.
    EXPECT_EQ(received.content_bytes, c.content_bytes) << c.name;
    EXPECT_LT(received.heap_peak, c.heap_bound) << c.name << ": peak " << received.heap_peak / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace tavik::providers
