/*
 * Exercises the offline provider, which makes its answer from the request and streams it word by
 * word. mock_answer and mock_pieces are checked on their own and then used to predict what
 * stream_chat sends, so deltas, final text and word counts have to agree. The stream helper runs
 * the call on a second thread while the test's thread empties the channel. Further tests cover
 * calls that end early and the fixed replies about health and models.
 */
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/mock.hpp"

namespace tavik::providers {
namespace {

using namespace std::chrono_literals;

// Both ends of one call: what it returned, and the deltas in the order they arrived.
struct Streamed {
  Result<ChatOutcome> outcome;
  std::vector<StreamDelta> deltas;
};

Streamed stream(const MockProvider& provider, ChatRequest request) {
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
  // The sender moves into the lambda and from there into the call, so it is gone once the call is
  // over. That closes the channel and ends the receive loop below, which a sender kept in this
  // function could hold open.
  auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
    return provider.stream_chat(std::move(request), std::move(tx), {});
  });
  std::vector<StreamDelta> deltas;
  while (auto delta = receiver.receive()) deltas.push_back(std::move(*delta));
  // The result is waited for only after the channel is drained. The other way round, nobody would
  // take the deltas while the call is still sending.
  return Streamed{outcome.get(), std::move(deltas)};
}

ChatRequest question(std::string text) {
  return ChatRequest{.messages = {{Role::System, "You are terse."}, {Role::User, std::move(text)}},
                     .model = "llama-3.1-8b-instant",
                     .temperature = 0.4f,
                     .max_tokens = 300};
}

TEST(MockProvider, AnswersWithTheCannedTextAboutTheRequest) {
  ChatRequest request = question("  what  is 2+2  ");
  // Goes in right after the system message. Together with the question that makes three messages
  // that are not from the system, hence the 3 in the expected text. The question loses its outer
  // spaces but keeps the double space inside.
  request.messages.insert(request.messages.begin() + 1, {{Role::User, "earlier"}, {Role::Assistant, "reply"}});
  EXPECT_EQ(mock_answer(request),
            "**Mock provider** \xE2\x80\x94 no request left this machine.\n"
            "\n"
            "You asked: _what  is 2+2_\n"
            "\n"
            "This is the offline provider, so the answer is canned. The rest of the pipeline is real: your prompt "
            "was built, budgeted, and streamed back token by token.\n"
            "\n"
            "- Model: `llama-3.1-8b-instant`\n"
            "- Conversation turns in context: 3\n"
            "- Output budget: 300 tokens\n"
            "\n"
            "Add a Groq API key in **Settings \xE2\x86\x92 AI Models** to get real answers.");

  // With no user message there is nothing to quote, and the system message does not count as a
  // turn, so the answer reports 0.
  const ChatRequest only_system{.messages = {{Role::System, "x"}}, .model = "m", .max_tokens = 1};
  EXPECT_NE(mock_answer(only_system).find("You asked: _(no question)_\n"), std::string::npos);
  EXPECT_NE(mock_answer(only_system).find("in context: 0\n"), std::string::npos);
  // Only the last user message counts, even when it is blank.
  ChatRequest blank_last = question(" \n ");
  blank_last.messages.insert(blank_last.messages.begin() + 1, {Role::User, "earlier question"});
  EXPECT_NE(mock_answer(blank_last).find("You asked: _(no question)_\n"), std::string::npos);
}

TEST(MockProvider, CutsWordsWithTheWhiteSpaceAfterThem) {
  const std::string answer = mock_answer(question("hi"));
  const auto pieces = mock_pieces(answer);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "**Mock ");
  EXPECT_EQ(pieces[1], "provider** ");
  EXPECT_EQ(pieces[2], "\xE2\x80\x94 ");
  EXPECT_EQ(pieces[7], "machine.\n\n");
  std::string joined;
  // The pieces joined together must give back the answer byte for byte, since a receiver builds
  // its text from them alone.
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, answer);

  const std::vector<std::string> expected = {"a\xC2\xA0", "b\xE3\x80\x80\t", "c"};  // NBSP, ideographic space
  // The literal is split before the "b" because a hex escape takes in every hex digit that
  // follows, so "\xA0b" would be read as one escape.
  EXPECT_EQ(mock_pieces("a\xC2\xA0"
                        "b\xE3\x80\x80\tc"),
            expected);
  // White space at the front has no word to hang on to and becomes a piece of its own. count_words
  // skips it, so the text below has two words, parted by a wide Unicode space.
  EXPECT_EQ(mock_pieces(" lead"), (std::vector<std::string>{" ", "lead"}));
  EXPECT_EQ(count_words("  two\xE2\x80\x83words  "), 2u);
  EXPECT_EQ(count_words(""), 0u);
}

TEST(MockProvider, StreamsEveryPieceAndCountsWordsTheSameAtAnyPace) {
  // Two paces for the same question: the delay may change when pieces arrive, but not the pieces
  // or the outcome.
  const Streamed fast = stream(MockProvider(0ms), question("What is the capital of France?"));
  const Streamed paced = stream(MockProvider(1ms), question("What is the capital of France?"));
  ASSERT_TRUE(fast.outcome.has_value());
  ASSERT_TRUE(paced.outcome.has_value());
  EXPECT_EQ(fast.deltas, paced.deltas);
  EXPECT_EQ(*fast.outcome, *paced.outcome);

  const std::string answer = mock_answer(question("What is the capital of France?"));
  const auto pieces = mock_pieces(answer);
  // Has to hold before the loop, which indexes both lists by the same number.
  ASSERT_EQ(fast.deltas.size(), pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i)
    EXPECT_EQ(fast.deltas[i], StreamDelta(stream_delta::Content{pieces[i]}));
  EXPECT_EQ(fast.outcome->text, answer);
  EXPECT_EQ(fast.outcome->stop_reason, "stop");
  const std::uint32_t answer_words = count_words(answer);
  // The prompt count covers both messages: "You are terse." has 3 words and the question 6, which
  // makes 9, and the total adds the words of the answer.
  EXPECT_EQ(fast.outcome->usage, (ApiUsage{3 + 6, answer_words, 9 + answer_words}));
}

TEST(MockProvider, EndsCancelledWhenNobodyListensAndWhenStopped) {
  {
    auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
    // Closed before the call starts, so there is no one to send to. The call has to give up as
    // cancelled and not run through the whole answer.
    receiver.close();
    const auto outcome = MockProvider(1ms).stream_chat(question("q"), std::move(sender), {});
    EXPECT_EQ(outcome, fail(TavikError::cancelled()));
  }
  auto [sender, receiver] = runtime::Channel<StreamDelta>::open(256);
  std::stop_source stop;
  auto outcome = std::async(std::launch::async, [&, tx = std::move(sender)]() mutable {
    // With an hour between pieces, the call can finish within the test only if the stop request
    // cuts the wait short.
    return MockProvider(1h).stream_chat(question("q"), std::move(tx), stop.get_token());
  });
  // Still running after 20 ms, so the stop that follows reaches a call in progress. That nothing
  // was received by the end also shows that the pause comes before the first piece.
  EXPECT_EQ(outcome.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), fail(TavikError::cancelled()));
  // The sending end went with the call: the receiver sees the channel closed and empty.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(MockProvider, AnswersTheTestAndTheListAtOnce) {
  // The hour of delay would hang this test if any of these calls kept the streaming pace.
  const MockProvider mock(1h);
  EXPECT_EQ(mock.health_check({}),
            (ProviderHealth{ProviderId::Mock, true, 0, "Ready — offline, no network access", "tavik-mock-1"}));
  EXPECT_EQ(mock.list_models({}).value(), (std::vector<AvailableModel>{{"tavik-mock-1", "tavik", 128000}}));
  EXPECT_EQ(mock.model_info(), (ProviderModelInfo{"tavik-mock-1", 128000, false, false, ProviderId::Mock}));
}

}  // namespace
}  // namespace tavik::providers
