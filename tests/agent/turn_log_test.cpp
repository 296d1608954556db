/*
 * Runs whole turns against a local port that refuses connections or a local server that answers
 * with errors, then checks what reached the log, the updates and the store. The log capture starts
 * before the turns and is finished before its text is searched. Between turns, replace_settings
 * must come before inputs(), because inputs() takes the settings snapshot that the turn runs with.
 */
#include <string>

#include <gtest/gtest.h>

#include "agent/model_commands.hpp"
#include "agent/turn_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace tavik::agent {
namespace {

using tavik::testing::LoopbackServer;
using tavik::testing::RefusedPort;

class TurnLog : public testing::TurnFixture {};

TEST_F(TurnLog, TellsFailureFallBackAndCompletionInTheAgentsEvents) {
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  RefusedPort refused;
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, refused.base_url() + "/v1");
  open(settings);

  run(inputs(new_session(), "Offline?"));
  settings.providers.fallback_to_mock_when_offline = true;
  state().replace_settings(settings);
  run(inputs(new_session(), "Offline again?"));

  const std::string log = capture.finish();
  const auto failed = log.find(
      "WARN tavik_lib::agent: agent.turn.failed error=\"Network problem: could not connect to the provider\" "
      "kind=Network");
  const auto fell_back = log.find("WARN tavik_lib::agent: agent.provider.offline_falling_back_to_mock");
  const auto completed =
      log.find("INFO tavik_lib::agent: agent.turn.completed provider=Mock model=tavik-mock-1 duration_ms=");
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_NE(fell_back, std::string::npos) << log;
  EXPECT_NE(completed, std::string::npos) << log;
  // Each position is that of the first match, so these two checks prove the order: failure from
  // the first turn, then the second turn's fall-back and completion.
  EXPECT_LT(failed, fell_back);
  EXPECT_LT(fell_back, completed);
  EXPECT_NE(log.find("dropped_messages=0", completed), std::string::npos);
}

// A provider that quotes the key it was sent, the way some echo it back in a 401 body or an error object.
TEST_F(TurnLog, KeepsTheKeyAProviderQuotesOutOfTheLogTheStoreAndTheEvents) {
  const std::string key = "loop-Zq81xWv3NtR5Yp0";
  keys->put(secrets::kServiceName, "openai-compatible", key);
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  LoopbackServer server;
  const auto echo = [](const httplib::Request& request) {
    // Drops the scheme: in "Bearer abc" the space is at 6, so the text from 7 on is kept. Without
    // a space, npos + 1 wraps to 0 and the whole header is echoed.
    std::string sent = request.get_header_value("Authorization");
    return "Incorrect API key provided: " + sent.substr(sent.find(' ') + 1) + ". Check it.";
  };
  const auto rejected = [&](const httplib::Request& request, httplib::Response& response) {
    response.status = 401;
    response.set_content(testing::Json{{"error", {{"message", echo(request)}, {"type", "auth"}}}}.dump(),
                         "application/json");
  };
  server.routes().Post("/401/v1/chat/completions", rejected);
  server.routes().Get("/401/v1/models", rejected);
  server.routes().Post(
      "/stream/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_content(testing::content_frame("Hel") +
                                 "data: " + testing::Json{{"error", {{"message", echo(request)}}}}.dump() + "\n\n",
                             "text/event-stream");
      });
  server.start();

  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, server.url("/401/v1"));
  // use_loopback turns this off, but here the stored key has to be sent so that the server can
  // quote it.
  settings.providers.openai_compatible.requires_api_key = true;
  open(settings);
  const std::string session = new_session();
  run(inputs(session, "First?"));
  const auto listed = list_models(state(), std::nullopt);
  const auto verdict = test_provider(state(), std::nullopt);
  settings.providers.openai_compatible.base_url = server.url("/stream/v1");
  state().replace_settings(settings);
  run(inputs(session, "Second?"));
  // Two turns, one listing and one provider test add up to four requests, which leaves no room for
  // a retry.
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer " + key);

  const std::vector<testing::Json> turns = updates();
  // The first turn gives two updates and the second three, since "Hel" goes out before the error,
  // so the failures sit at indexes 1 and 4.
  ASSERT_EQ(turns.size(), 5u);
  const std::string scrubbed = "Incorrect API key provided: [redacted:api-key]. Check it.";
  EXPECT_EQ(turns[1]["error"]["message"], "OpenAI-compatible returned an error: " + scrubbed);
  EXPECT_EQ(turns[4]["error"]["message"], "OpenAI-compatible returned an error: " + scrubbed);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), turns[1]["error"]["message"]);
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)["detail"], scrubbed);

  std::string shown = listed.error().to_json().dump() + verdict->dump();
  for (const auto& event : events->events()) shown += event.payload;
  for (const auto& message : messages(session)) shown += message.content;
  const std::string log = capture.finish();
  // An empty log would pass the key search below, so the failure must be found in it first.
  EXPECT_NE(log.find("agent.turn.failed"), std::string::npos) << log;
  // The key has only letters, digits and a hyphen, so JSON escaping leaves it unchanged and a
  // plain search would find it.
  for (const std::string& text : {shown, log}) EXPECT_EQ(text.find(key), std::string::npos) << text;
}

}  // namespace
}  // namespace tavik::agent
