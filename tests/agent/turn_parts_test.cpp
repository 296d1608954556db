/*
 * Checks the building blocks of a turn without running one: the choice of model, the text and
 * preview of what is sent, the host shown for a URL, and the forwarder that turns stream pieces
 * into events. The forwarder tests share one path: pieces go into a channel, the sender is
 * released so that the channel closes, and forward_turn_deltas drains it into a sink. Different
 * sinks stand for pages that keep up, fall behind or refuse updates.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/forwarder.hpp"
#include "agent/turn.hpp"
#include "providers/openai.hpp"
#include "shell/event_backlog.hpp"
#include "support/recording_event_sink.hpp"

namespace tavik::agent {
namespace {

TEST(ChooseModel, TakesTheFastModelOnlyForInstantAnswersAndWhenItIsNotBlank) {
  struct Case {
    std::string name;
    ProviderId active;
    std::optional<std::string> fast_model;
    std::optional<std::uint32_t> max_output_tokens;
    ResponseStyle style;
    ModelChoice expected;
  };
  // Each expected choice is model, temperature and output limit. With no limit on the endpoint the
  // style decides, 160 for Instant and 4000 for Detailed; a limit of 77 replaces it. The mock row
  // also sets 77 and a fast model, yet expects 700 and its own model, because endpoint settings do
  // not apply to the mock.
  const std::vector<Case> cases{
      {"instant uses the fast model untrimmed",
       ProviderId::Groq,
       " quick ",
       std::nullopt,
       ResponseStyle::Instant,
       {" quick ", 0.4f, 160}},
      {"a fast model of spaces falls back",
       ProviderId::Groq,
       "   ",
       std::nullopt,
       ResponseStyle::Instant,
       {"main", 0.4f, 160}},
      {"no fast model", ProviderId::Xai, std::nullopt, std::nullopt, ResponseStyle::Instant, {"main", 0.4f, 160}},
      {"other styles ignore the fast model",
       ProviderId::OpenAiCompatible,
       "quick",
       std::nullopt,
       ResponseStyle::Detailed,
       {"main", 0.4f, 4000}},
      {"the endpoint's output limit wins",
       ProviderId::Groq,
       std::nullopt,
       77u,
       ResponseStyle::Normal,
       {"main", 0.4f, 77}},
      {"the mock has its own model",
       ProviderId::Mock,
       "quick",
       77u,
       ResponseStyle::Concise,
       {"tavik-mock-1", 0.4f, 700}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ProviderSettings providers;
    providers.active = row.active;
    // All three endpoints get the same values, so a row only has to name the active one. The cast
    // is there because a braced list in a range-for needs a single pointer type.
    for (EndpointSettings* endpoint :
         {&providers.groq, &providers.xai, static_cast<EndpointSettings*>(&providers.openai_compatible)}) {
      endpoint->model = "main";
      endpoint->fast_model = row.fast_model;
      endpoint->max_output_tokens = row.max_output_tokens;
      endpoint->temperature = 0.4f;
    }
    EXPECT_EQ(choose_model(providers, row.style), row.expected);
  }
}

TEST(TransmissionPayload, WritesEachMessageWithItsCapitalisedRole) {
  const std::vector<ChatMessage> messages{{Role::System, "Be brief."}, {Role::Assistant, "Hi"}, {Role::User, "Q"}};
  EXPECT_EQ(transmission_payload(messages), "[System] Be brief.\n\n[Assistant] Hi\n\n[User] Q");
  EXPECT_EQ(transmission_payload({}), "");
}

TEST(PayloadPreview, CutsAtFourThousandCharactersNotBytes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  std::string exactly;
  // Makes 4,000 characters in 12,000 bytes. A limit counted in bytes would cut this text, and in
  // the middle of a character, as 4,000 is not a multiple of 3.
  for (int i = 0; i < 4000; ++i) exactly += euro;
  EXPECT_EQ(payload_preview(exactly), exactly);
  EXPECT_EQ(payload_preview(exactly + "x"), exactly + "\u2026 [truncated]");
  EXPECT_EQ(payload_preview(std::string(4001, 'a')), std::string(4000, 'a') + "\u2026 [truncated]");
  // A malformed byte counts as one character and is kept as it is.
  EXPECT_EQ(payload_preview("\xFF" + std::string(4000, 'a')), "\xFF" + std::string(3999, 'a') + "\u2026 [truncated]");
}

TEST(DestinationHost, KeepsHostAndPortWithoutSchemeOrPath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://api.groq.com/openai/v1", "api.groq.com"},
      {"http://127.0.0.1:11434/v1", "127.0.0.1:11434"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"localhost:1234/v1", "localhost:1234"},
      {"https://a.example/b://c", "a.example"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(providers::destination_host(url), host) << url;
}

TEST(ForwardTurnDeltas, TenThousandPiecesInABurstArriveInOrderAndNoneIsLost) {
  constexpr int kPieces = 10'000;
  auto sink = std::make_shared<fakes::RecordingEventSink>();
  auto [sender, receiver] = runtime::Channel<providers::StreamDelta>::open(TURN_CHANNEL_CAPACITY);
  // The forwarder drains on its own thread while this one sends, so the burst need not fit into
  // the channel at once. The lambda is mutable because it moves the receiver out of its own
  // capture.
  std::thread forwarder(
      [&, receiver = std::move(receiver)]() mutable { forward_turn_deltas(std::move(receiver), sink, "t-1", {}); });
  for (int i = 0; i < kPieces; ++i) {
    // Pieces 1, 4, 7 and so on are reasoning, the rest content. Each carries its index as text, so
    // a lost, merged or swapped piece shows up at its position below.
    providers::StreamDelta piece = i % 3 == 1
                                       ? providers::StreamDelta(providers::stream_delta::Reasoning{std::to_string(i)})
                                       : providers::StreamDelta(providers::stream_delta::Content{std::to_string(i)});
    ASSERT_EQ(sender.send(std::move(piece)), runtime::SendStatus::Sent);
  }
  // Closing the channel is what lets the forwarder return once it has drained the pieces; without
  // it the join would not end.
  sender.release();
  forwarder.join();

  const auto events = sink->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kPieces));
  for (int i = 0; i < kPieces; ++i) {
    const auto update = nlohmann::json::parse(events[i].payload);
    ASSERT_EQ(events[i].name, "tavik:turn");
    ASSERT_EQ(update["type"], i % 3 == 1 ? "reasoning" : "delta") << i;
    ASSERT_EQ(update["turnId"], "t-1");
    ASSERT_EQ(update["text"], std::to_string(i));
  }
}

// A sink whose pages take nothing until a producer waits for room, and then everything: without the wait
// the payloads would pile up without end.
class SlowPages final : public EventSink {
 public:
  explicit SlowPages(std::size_t limit) : backlog_(limit, std::chrono::seconds(60)) {
    pages_ = std::jthread([this](std::stop_token stop) {
      // The jthread's destructor requests the stop and joins, so this loop ends before the members
      // it uses are destroyed.
      while (!stop.stop_requested()) {
        if (backlog_.waiting() > 0) {
          // The lock covers only the clearing, so emit() is not held up during the sleep. Dropping
          // the held payloads is what makes room for the waiting producer.
          const std::scoped_lock lock(mutex_);
          on_their_way_.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  Result<void> emit(std::string_view, std::string payload_json) override {
    const std::scoped_lock lock(mutex_);
    // Measured before the new payload is held, so it shows what was still on its way after any
    // wait for room.
    most_on_their_way_ = std::max(most_on_their_way_, backlog_.held_bytes());
    // The text has to be read before the payload is moved into the backlog.
    texts_.push_back(nlohmann::json::parse(payload_json)["text"]);
    on_their_way_.push_back(backlog_.hold(std::move(payload_json)));
    return {};
  }
  // Takes no lock on mutex_: the page thread needs it to clear the payloads, and holding it here
  // would block the very step being waited for.
  void wait_for_room() override { backlog_.wait_for_room(); }

  std::vector<std::string> texts() const {
    const std::scoped_lock lock(mutex_);
    return texts_;
  }
  // The most that was on its way when the next update was handed over.
  std::size_t most_on_their_way() const {
    const std::scoped_lock lock(mutex_);
    return most_on_their_way_;
  }

 private:
  shell::EventBacklog backlog_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<shell::SharedPayload> on_their_way_;
  std::vector<std::string> texts_;
  std::size_t most_on_their_way_ = 0;
  std::jthread pages_;  // last: it uses the members above
};

TEST(ForwardTurnDeltas, PagesThatFallBehindHoldThePiecesBackInsteadOfLettingThemPileUp) {
  // 2,000 pieces of 100 characters are at least 200,000 bytes, over 24 times this limit, so the
  // run cannot finish within it unless the forwarder waits.
  constexpr std::size_t kLimit = 8 * 1024;
  constexpr int kPieces = 2'000;
  auto pages = std::make_shared<SlowPages>(kLimit);
  auto [sender, receiver] = runtime::Channel<providers::StreamDelta>::open(TURN_CHANNEL_CAPACITY);
  std::thread forwarder(
      [&, receiver = std::move(receiver)]() mutable { forward_turn_deltas(std::move(receiver), pages, "t-3", {}); });
  std::vector<std::string> sent;
  for (int i = 0; i < kPieces; ++i) {
    sent.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(sender.send(providers::stream_delta::Content{sent.back()}), runtime::SendStatus::Sent);
  }
  sender.release();
  forwarder.join();

  EXPECT_EQ(pages->texts(), sent);
  EXPECT_LE(pages->most_on_their_way(), kLimit);
}

// Pages that are always behind: each wait for room is counted and runs `on_wait`, then returns.
class BehindPages final : public EventSink {
 public:
  explicit BehindPages(std::function<void(int waits)> on_wait) : on_wait_(std::move(on_wait)) {}

  Result<void> emit(std::string_view, std::string payload_json) override {
    texts.push_back(nlohmann::json::parse(payload_json)["text"]);
    return {};
  }
  // The count goes up before the call, so the first wait reports 1 and a case with 0 never matches
  // here.
  void wait_for_room() override { on_wait_(++waits); }

  std::vector<std::string> texts;
  int waits = 0;

 private:
  std::function<void(int waits)> on_wait_;
};

// Once the turn is aborted its queued pieces still go out, but nothing waits for the pages any more.
TEST(ForwardTurnDeltas, AnAbortedTurnsPiecesGoOutWithoutWaitingForThePages) {
  constexpr int kPieces = 5;
  struct Case {
    const char* name;
    int aborted_at_wait;  // 0: before the first piece; -1: never
    int waits;
  };
  // With five pieces, an unaborted turn waits five times and one stopped beforehand not at all.
  // When the first wait triggers the stop, the other four pieces go out without waiting, which
  // leaves one.
  for (const Case& c : {Case{"never aborted", -1, kPieces}, Case{"aborted before it began", 0, 0},
                        Case{"aborted while waiting", 1, 1}}) {
    SCOPED_TRACE(c.name);
    std::stop_source turn;
    if (c.aborted_at_wait == 0) turn.request_stop();
    auto pages = std::make_shared<BehindPages>([&](int waits) {
      if (waits == c.aborted_at_wait) turn.request_stop();
    });
    // Everything is sent before the forwarder runs on this same thread, so the channel must have
    // room for all the pieces.
    auto [sender, receiver] = runtime::Channel<providers::StreamDelta>::open(kPieces);
    std::vector<std::string> sent;
    for (int i = 0; i < kPieces; ++i) {
      sent.push_back(std::to_string(i));
      ASSERT_EQ(sender.send(providers::stream_delta::Content{sent.back()}), runtime::SendStatus::Sent);
    }
    sender.release();
    forward_turn_deltas(std::move(receiver), pages, "t-4", turn.get_token());
    EXPECT_EQ(pages->texts, sent);
    EXPECT_EQ(pages->waits, c.waits);
  }
}

TEST(ForwardTurnDeltas, GoesOnWhenTheWindowsRefuseAnUpdateAndEndsWhenTheChannelCloses) {
  auto sink = std::make_shared<fakes::RecordingEventSink>();
  sink->fail_with(TavikError::platform("no window"));
  auto [sender, receiver] = runtime::Channel<providers::StreamDelta>::open(4);
  for (const char* text : {"a", "b", "c"})
    ASSERT_EQ(sender.send(providers::stream_delta::Content{text}), runtime::SendStatus::Sent);
  sender.release();
  // The default stop token never asks for a stop, so only the closed channel can end this call.
  // Three attempts for three pieces show that a refused update does not end the loop.
  forward_turn_deltas(std::move(receiver), sink, "t-2", {});
  EXPECT_EQ(sink->attempts(), 3);
}

}  // namespace
}  // namespace tavik::agent
