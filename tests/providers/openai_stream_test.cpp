/*
 * Feeds scripted server-sent events through a loopback server and checks what stream_chat puts on
 * its channel and what it finally returns. In most tests the stream helper runs the call on
 * another thread, drains the channel until the sending end is gone and then collects the outcome,
 * so pieces delivered before a failure stay visible beside the error. The abort and full-channel
 * tests open the channel themselves because they must control when pieces are received. Between
 * them the tests cover framing, error texts, logging, cancellation and back-pressure.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "providers/openai.hpp"
#include "providers/stream_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace tavik::providers {
namespace {

using namespace std::chrono_literals;
using tavik::testing::DripScript;
using tavik::testing::LoopbackServer;
using testing::content_event;
using testing::provider_for;
using testing::stream;

StreamDelta content(std::string text) { return stream_delta::Content{std::move(text)}; }
StreamDelta reasoning(std::string text) { return stream_delta::Reasoning{std::move(text)}; }

// The script packs many rules into one reply. The opening empty content sends no delta, usage may
// be null or come with an empty choices list, content after a finish reason still counts, and the
// end marker is recognised with spaces around it. Whatever follows the marker is ignored.
TEST(OpenAiStream, SendsTheRequestAndStreamsReasoningBeforeContent) {
  LoopbackServer server;
  server.routes().Post(
      "/openai/v1/chat/completions",
      tavik::testing::drip(
          server,
          {.pieces = {
               "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n",
               "data: {\"choices\":[{\"delta\":{\"reasoning\":\"Think\"}}]}\n\n",
               "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"ing.\",\"content\":\"Hello\"}}]}\n\n",
               "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"reasoning\":\"hidden\",\"content\":\", "
               "world\"}}]}\n\n",
               "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
               "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}],\"usage\":null}\n\n",
               "data: "
               "{\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3,\"total_tokens\":15}}\n\n",
               "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n\n",
               "data:  [DONE] \n\n",
               content_event("never read"),
           }}));
  server.start();

  // The base URL ends in two extra slashes, yet the path checked below has a single slash before
  // "chat/completions".
  const auto streamed = stream(provider_for(server.url("/openai/v1//")));
  ASSERT_TRUE(streamed.outcome.has_value()) << streamed.outcome.error().message();
  // When one event holds both kinds, reasoning goes out before content, as with "ing." and
  // "Hello". A present reasoning_content wins over reasoning even when it is empty, so "hidden"
  // never shows up.
  EXPECT_EQ(streamed.deltas, (std::vector<StreamDelta>{reasoning("Think"), reasoning("ing."), content("Hello"),
                                                       content(", world"), content("!")}));
  // The answer joins content only: "Hello" + ", world" + "!". The finish reason "stop" survives
  // the later null, and the usage counts survive the event that follows them.
  EXPECT_EQ(*streamed.outcome, (ChatOutcome{"Hello, world!", "stop", ApiUsage{12, 3, 15}}));

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/openai/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer test-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "Tavik/0.1.0");
  // The body is compared byte for byte, so member order matters. The temperature 0.4f is written
  // as the double it widens to, hence the long fraction.
  EXPECT_EQ(request.body, R"({"max_completion_tokens":64,"messages":[{"content":"Be brief.","role":"system"},)"
                          R"({"content":"Hi","role":"user"}],"model":"test-model","stream":true,)"
                          R"("stream_options":{"include_usage":true},"temperature":0.4000000059604645})");
}

TEST(OpenAiStream, ReadsPiecesCutAnywhereOnTheWire) {
  // "café →" split inside both multi-byte characters, a line cut in the middle, CRLF and CR endings, a
  // byte-order mark, a comment and an event whose data spans two lines.
  const std::string whole = "\xEF\xBB\xBF: keep-alive\r\n\r\n" + content_event("caf\xC3\xA9 \xE2\x86\x92") +
                            "event: message\rdata: {\"choices\":[{\"delta\":\r\ndata: {\"content\":\" ok\"}}]}\r\r" +
                            "data: [DONE]\n\n";
  // Cuts are ascending byte offsets into the whole text, and n cuts give n + 1 pieces. Cuts 2 and
  // 20, for example, give bytes 0-1, 2-19 and the rest.
  const auto cut_at = [&](std::vector<std::size_t> cuts) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      pieces.push_back(whole.substr(from, cut - from));
      from = cut;
    }
    pieces.push_back(whole.substr(from));
    return pieces;
  };
  const std::size_t e_acute = whole.find("\xC3\xA9");
  const std::size_t arrow = whole.find("\xE2\x86\x92");
  LoopbackServer server;
  // Cut 2 falls inside the three-byte mark and cut 20 after the "d" of the first "data:". The next
  // three split "é" once and "→" twice. The last lands in "del|ta" of the two-line event, since
  // only there is the colon followed by a carriage return. The gap gives the client time to read
  // pieces separately.
  server.routes().Post(
      "/v1/chat/completions",
      tavik::testing::drip(
          server,
          {.pieces = cut_at({2, 20, e_acute + 1, arrow + 1, arrow + 2, whole.find("delta\":\r") + 3}), .gap = 15ms}));
  server.start();

  const auto streamed = stream(provider_for(server.url("/v1")));
  ASSERT_TRUE(streamed.outcome.has_value()) << streamed.outcome.error().message();
  // The two data lines of the last event are joined by a line feed, which JSON accepts as white
  // space, so " ok" parses like any other piece.
  EXPECT_EQ(streamed.contents(), "caf\xC3\xA9 \xE2\x86\x92 ok");
  EXPECT_EQ(streamed.outcome->text, "caf\xC3\xA9 \xE2\x86\x92 ok");
}

TEST(OpenAiStream, EndsEachStreamAsItsContentSays) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    Result<std::string> outcome;  // the answer, or the error
    std::string contents;         // what reached the channel
  };
  // Every entry pairs one good event with one broken frame, so the number of "x" delivered equals
  // the number of broken frames met. The good events in between also show that the tolerance
  // counts over the whole stream and does not start again after a success.
  const auto unparsable = [](int count) {
    std::vector<std::string> events;
    for (int i = 0; i < count; ++i) events.push_back(content_event("x") + "data: {oops\n\n");
    return events;
  };
  std::vector<std::string> twenty = unparsable(20);
  twenty.push_back("data: [DONE]\n\n");
  // A clean close without the marker still succeeds. The marker is matched after trimming, so
  // empty data lines around it do no harm, but its case matters: "[done]" is merely one unreadable
  // frame. An error frame ends the call at once, after the pieces before it have gone out. In the
  // UTF-8 row, "data: " is 6 bytes, the object 14 and the space 1, so the bad byte sits at offset
  // 21 counted from zero.
  const std::vector<Case> cases = {
      {"no end marker", {content_event("a"), content_event("b")}, "ab", "ab"},
      {"end marker among line feeds",
       {content_event("a"), "data:\ndata: [DONE]\ndata:\n\n", content_event("b")},
       "a",
       "a"},
      {"lower-case marker is a bad frame", {content_event("a"), "data: [done]\n\n", content_event("b")}, "ab", "ab"},
      {"empty content sends nothing", {content_event(""), "data: \n\n", content_event("a")}, "a", "a"},
      {"twenty bad frames are tolerated", twenty, std::string(20, 'x'), std::string(20, 'x')},
      {"the twenty-first ends the call", unparsable(21),
       fail(TavikError::provider_failed("Groq", std::nullopt, "the response stream was unreadable")),
       std::string(21, 'x')},
      {"an error frame fails the answer",
       {content_event("partial"), "data: {\"error\":{\"message\":\"model overloaded\",\"type\":\"server_error\"}}\n\n",
        content_event("more")},
       fail(TavikError::provider_failed("Groq", std::nullopt, "model overloaded")),
       "partial"},
      {"pieces read together with an error frame still go out",
       {content_event("a") + content_event("b") +
        "data: {\"error\":{\"message\":\"model overloaded\",\"type\":\"server_error\"}}\n\n" + content_event("c")},
       fail(TavikError::provider_failed("Groq", std::nullopt, "model overloaded")),
       "ab"},
      {"bytes that are not UTF-8",
       {content_event("a"), "data: {\"choices\":[]} \xFF\n\n"},
       fail(TavikError::network("the response stream ended unexpectedly: UTF8 error: invalid UTF-8 at byte 21 of a "
                                "line")),
       "a"},
  };
  // Each case gets its own server, so all of them can use the same route with a different script.
  for (const auto& c : cases) {
    LoopbackServer server;
    server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, {.pieces = c.events}));
    server.start();
    const auto streamed = stream(provider_for(server.url("/v1")));
    // The table holds only the answer text, so a success is compared by text, while a failure is
    // compared as a complete error.
    if (c.outcome) {
      ASSERT_TRUE(streamed.outcome.has_value()) << c.name << ": " << streamed.outcome.error().message();
      EXPECT_EQ(streamed.outcome->text, *c.outcome) << c.name;
    } else {
      EXPECT_EQ(streamed.outcome, fail(c.outcome.error())) << c.name;
    }
    // This is checked for failed calls too: pieces already delivered are not taken back when the
    // answer fails.
    EXPECT_EQ(streamed.contents(), c.contents) << c.name;
  }
}

TEST(OpenAiStream, AStreamThatBreaksOffOrStallsIsANetworkFailure) {
  LoopbackServer server;
  // Breaking the connection after both pieces differs from the clean close in the previous test:
  // the same kind of content without a marker is a success there and an error here.
  server.routes().Post(
      "/cut/chat/completions",
      tavik::testing::drip(server, {.pieces = {content_event("a"), content_event("b")}, .break_after = 2}));
  server.routes().Post("/stall/chat/completions",
                       tavik::testing::drip(server, {.pieces = {content_event("a")}, .stall_at_end = 10s}));
  server.start();
  // Only the fixed beginning is compared, because what follows is the transport's own description
  // of the failure.
  const std::string prefix = "Network problem: the response stream ended unexpectedly: Transport error: ";

  const auto cut = stream(provider_for(server.url("/cut")));
  ASSERT_FALSE(cut.outcome.has_value());
  EXPECT_EQ(cut.outcome.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(cut.outcome.error().message().starts_with(prefix)) << cut.outcome.error().message();
  EXPECT_EQ(cut.contents(), "ab");

  // The one-second request limit runs out well within the server's ten-second stall, after "a" has
  // already been delivered.
  const auto stalled = stream(provider_for(server.url("/stall"), ProviderId::Groq, "k", 1));
  ASSERT_FALSE(stalled.outcome.has_value());
  EXPECT_TRUE(stalled.outcome.error().message().starts_with(prefix)) << stalled.outcome.error().message();
  EXPECT_EQ(stalled.contents(), "a");
}

TEST(OpenAiStream, RejectedRepliesAndMissingRepliesFailWithTheirTexts) {
  LoopbackServer server;
  // Builds a handler that owns copies of its arguments, since it is called long after this lambda
  // has returned.
  const auto reply = [](int status, std::string body, std::string type) {
    return [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, type);
    };
  };
  server.routes().Post(
      "/401/chat/completions",
      reply(401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})", "application/json"));
  server.routes().Post("/502/chat/completions", reply(502, "<html><body>Bad gateway</body></html>", "text/html"));
  server.routes().Post("/429/chat/completions", reply(429, "", "text/plain"));
  server.start();
  tavik::testing::RefusedPort refused;
  tavik::testing::SilentServer silent;

  struct Case {
    std::string base_url;
    TavikError error;
    // Rows that get an answer or fail at once keep the default. The silent server's row lowers it
    // to one second because it has to wait for the time-out.
    std::uint64_t timeout_seconds = 10;
  };
  const std::vector<Case> cases = {
      {server.url("/401"), TavikError::provider_failed("Groq", 401, "Invalid API Key")},
      {server.url("/502"), TavikError::provider_failed("Groq", 502, "the provider is having trouble")},
      {server.url("/429"), TavikError::provider_failed("Groq", 429, "rate limit reached")},
      {refused.base_url(), TavikError::network("could not connect to the provider")},
      {silent.base_url(), TavikError::network("the request timed out"), 1},
      {"not a url", TavikError::network("the request failed")},
      {"localhost:11434/v1", TavikError::network("the request failed")},
  };
  for (const auto& c : cases) {
    const auto streamed = stream(provider_for(c.base_url, ProviderId::Groq, "k", c.timeout_seconds));
    EXPECT_EQ(streamed.outcome, fail(c.error)) << c.base_url;
    EXPECT_TRUE(streamed.deltas.empty());
  }
  // One request for each of the three HTTP rows: a rejected call is not repeated, not even after
  // 429 or 502.
  EXPECT_EQ(server.requests().size(), 3u);
}

// Three markers are planted where they might leak: in the error body, in a broken frame and in the
// API key. The log must mention both events and contain none of the markers.
TEST(OpenAiStream, LogsRejectedRepliesAndUnreadableFramesButNeverTheirText) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  LoopbackServer server;
  server.routes().Post("/401/chat/completions", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_content(R"({"error":{"message":"Invalid API Key private-detail"}})", "application/json");
  });
  server.routes().Post("/bad/chat/completions",
                       tavik::testing::drip(server, {.pieces = {"data: {\"secret-frame\n\n", content_event("ok")}}));
  server.start();
  EXPECT_FALSE(stream(provider_for(server.url("/401"), ProviderId::Xai, "key-never-logged")).outcome.has_value());
  // A single broken frame is skipped, so this call succeeds and its warning is the only sign of
  // the frame.
  EXPECT_EQ(stream(provider_for(server.url("/bad"), ProviderId::Xai, "key-never-logged")).outcome.value().text, "ok");

  const std::string text = log.finish();
  // The line feed in the pattern pins the end of the entry, so nothing of the provider's message
  // can follow the status.
  EXPECT_NE(text.find("WARN tavik_lib::providers::openai: provider.request.rejected provider=Xai status=401\n"),
            std::string::npos)
      << text;
  // The match stops at "error=" because the parser's wording is not fixed here; the loop below
  // checks that the frame's text is not in it.
  EXPECT_NE(text.find("WARN tavik_lib::providers::openai: provider.stream.frame_unparsable error="), std::string::npos)
      << text;
  for (const std::string_view hidden : {"private-detail", "secret-frame", "key-never-logged"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

TEST(OpenAiStream, AKeyWithAControlCharacterNeverLeaves) {
  LoopbackServer server;
  server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, {.pieces = {content_event("a")}}));
  server.start();
  // A line break inside a header value would end the header early. The last key needs an explicit
  // length, because a plain C string would stop at its zero byte and arrive as a valid "abc".
  for (const std::string& key :
       std::vector<std::string>{"abc\ndef", "abc\rdef", "abc\x7f", std::string("abc\0def", 7)}) {
    const auto streamed = stream(provider_for(server.url("/v1"), ProviderId::Xai, key));
    // The error is the same general text as for a malformed URL and does not mention the key.
    EXPECT_EQ(streamed.outcome, fail(TavikError::network("the request failed")));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiStream, AbortEndsTheExchangeWithoutAnotherPiece) {
  fakes::LogCapture log;
  LoopbackServer server;
  // Completed by the server once it notices that the client has disconnected, which lets the test
  // see the abort from the other side of the connection.
  std::promise<void> client_gone;
  auto gone = client_gone.get_future();
  server.routes().Post("/v1/chat/completions",
                       tavik::testing::drip(server, {.pieces = {content_event("piece ")},
                                                     .gap = 10ms,
                                                     .repeat_last_until_gone = true,
                                                     .on_client_gone = [&] { client_gone.set_value(); }}));
  server.start();
  const OpenAiProvider provider = provider_for(server.url("/v1"));
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
  std::stop_source abort;
  // The sending end moves into the task and on into the call, so no other sender keeps the channel
  // open once the call returns.
  auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
    return provider.stream_chat(testing::short_request(), std::move(tx), abort.get_token());
  });
  // Three received pieces prove that the abort strikes a running stream, not one that has yet to
  // start.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receiver.receive().has_value());
  abort.request_stop();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  // An abort has its own error and is not reported as a network failure, although the connection
  // is cut in both cases.
  EXPECT_EQ(outcome.get(), fail(TavikError::cancelled()));
  // The call released its sending end: at most what was queued before the abort is left, then the end.
  int left = 0;
  while (receiver.receive()) ++left;
  EXPECT_LE(left, 1);
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready) << "the exchange was left open";
  EXPECT_EQ(log.finish(), "") << "an abort is not a failure";
}

// One write carries 300 events into a channel with room for two, so the call has to wait for the
// receiver again and again while it still holds parsed pieces.
TEST(OpenAiStream, WaitsForRoomInAFullChannelAndLosesNothing) {
  std::string burst;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    burst += content_event(std::to_string(i) + ",");
    expected += std::to_string(i) + ",";
  }
  LoopbackServer server;
  server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, {.pieces = {burst, "data: [DONE]\n\n"}}));
  server.start();
  const OpenAiProvider provider = provider_for(server.url("/v1"));
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(2);
  auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
    return provider.stream_chat(testing::short_request(), std::move(tx), {});
  });
  std::string received;
  while (auto delta = receiver.receive()) {
    // std::get throws if a delta of another kind arrives, so the loop also checks that content is
    // all that was sent.
    received += std::get<stream_delta::Content>(*delta).text;
    // The pause keeps the receiver slower than the parser, so the channel stays full for much of
    // the run.
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  // The returned answer and the received pieces are compared separately, since a piece lost on the
  // channel could still be present in the answer.
  EXPECT_EQ(outcome.get().value().text, expected);
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace tavik::providers
