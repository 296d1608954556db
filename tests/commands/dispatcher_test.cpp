/*
 * Checks how a call by name gets its answer: which names are routed, how bad arguments are turned
 * down, and when and on which thread a command answers. Most tests go through the fixture's
 * dispatcher, inline or by waiting for a task; the `spawn_command` tests hand their own body and
 * responder to a bare TaskSet. Those share locals with the task by reference, so they join it
 * before the final checks.
 */
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/spawn.hpp"
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "command_fixture.hpp"

namespace tavik::commands {
namespace {

using testing::CommandTest;
using testing::Json;
using testing::spawned_call;

TEST(CommandTable, HasEveryNameOnceAndRoutesThemAll) {
  const auto names = command_names();
  // Adding or removing a command changes both counts. The set drops repeats, so an equal size
  // means no name occurs twice.
  ASSERT_EQ(names.size(), 41u);
  const std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 41u);
  for (const auto name : names) EXPECT_TRUE(is_routed(name)) << name;
}

TEST_F(CommandTest, UnknownNamesAreLeftUnansweredForTheShell) {
  // Near misses of `app_info`: other case, surrounding space, a bare prefix, a trailing newline.
  // Matching is exact, with no trimming or case folding.
  const std::vector<std::string> names = {"", "App_info", "APP_INFO", " app_info", "app_info ", "app", "app_info\n"};
  for (const auto& name : names) {
    int answers = 0;
    // False tells the caller that it still owes the answer, so the responder must not have been
    // called as well.
    EXPECT_FALSE(dispatcher->invoke(name, "{}", [&answers](Answer) { ++answers; })) << name;
    EXPECT_EQ(answers, 0) << name;
  }
  EXPECT_EQ(not_found_text("App_info"), "Command App_info not found");
  EXPECT_EQ(not_found_text(""), "Command  not found");
}

TEST_F(CommandTest, TheShellsResponderTakesTheAnswerAndAnUnknownNameGetsTheShellsRefusal) {
  // What the application layer's command handler does with each call of a page.
  const auto handle = [this](shell::CommandCall call) {
    std::vector<Answer> delivered;
    const shell::CommandResponder respond([&delivered](Answer answer) { delivered.push_back(std::move(answer)); });
    if (!dispatcher->invoke(call.name, call.args_json, respond)) respond(Answer::refusal(not_found_text(call.name)));
    EXPECT_TRUE(respond.answered()) << call.name;
    return delivered;
  };
  const std::vector<Answer> known = {Answer::success("true")};
  const std::vector<Answer> unknown = {Answer::refusal("Command Screen_reading_available not found")};
  // Comparing whole lists also checks that just one answer was delivered.
  EXPECT_EQ(handle({"screen_reading_available", "{}", "overlay"}), known);
  EXPECT_EQ(handle({"Screen_reading_available", "{}", "overlay"}), unknown);
  EXPECT_EQ(unknown.front().json, R"("Command Screen_reading_available not found")");
}

TEST_F(CommandTest, TheAnswerEngineCommandsRunAsTasksAndReadTheirArgumentsThere) {
  Settings settings = state->settings_snapshot();
  settings.providers.active = ProviderId::Mock;
  settings.providers.mock.token_delay_ms = 0;
  replace_settings(settings);

  const Answer models = spawned_call(*dispatcher, "list_models", "{}");
  ASSERT_TRUE(models.ok) << models.json;
  EXPECT_TRUE(Json::parse(models.json).is_array());

  const Answer health = spawned_call(*dispatcher, "test_provider", R"({"provider":"mock"})");
  ASSERT_TRUE(health.ok) << health.json;
  EXPECT_EQ(Json::parse(health.json)["provider"], "mock");

  const Answer started = spawned_call(*dispatcher, "ask", R"({"question":"What is 2+2?","style":"instant"})");
  ASSERT_TRUE(started.ok) << started.json;
  const Json turn = Json::parse(started.json);
  EXPECT_TRUE(turn["turnId"].is_string());
  EXPECT_TRUE(turn["sessionId"].is_string());

  // These faults are met inside the task, yet still come back as a refusal: a JSON string, not the
  // error object of a failed body.
  const struct {
    std::string_view name;
    std::string_view args;
    std::string text;
  } refused[] = {
      {"ask", "{}", "invalid args `question` for command `ask`: command ask missing required key question"},
      {"ask", R"({"question":"x","mode":"Coding"})",
       "invalid args `mode` for command `ask`: unknown variant `Coding`, expected one of `general`, `meeting`, "
       "`coding`, `research`, `writing`, `browser`, `study`"},
      {"list_models", R"({"provider":"GROQ"})",
       "invalid args `provider` for command `list_models`: unknown variant `GROQ`, expected one of `groq`, `xai`, "
       "`openai_compatible`, `mock`"},
  };
  for (const auto& c : refused) {
    const Answer answer = spawned_call(*dispatcher, c.name, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, Json(c.text).dump()) << c.name;
  }
}

TEST_F(CommandTest, ArgumentsThatAreNotOneJsonObjectFailEveryReadButNotACommandWithoutArguments) {
  // The column is one past the end of the text: `{"limit": 5` has 11 characters, giving column 12,
  // and empty text gives column 1.
  const struct {
    const char* args;
    std::string reason;
  } cases[] = {
      {"[50]", "invalid type: sequence, expected a map"},
      {"\"limit\"", "invalid type: string \"limit\", expected a map"},
      {"null", "invalid type: null, expected a map"},
      {"{\"limit\": 5", "unexpected end of input at line 1 column 12"},
      {"", "unexpected end of input at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // `limit` is optional, but it can only be absent from an object; other text is refused rather
    // than read as no limit.
    EXPECT_EQ(refusal("list_sessions", c.args), "invalid args `limit` for command `list_sessions`: " + c.reason)
        << c.args;
    EXPECT_TRUE(call("screen_reading_available", c.args).ok) << c.args;
  }
}

TEST_F(CommandTest, ExtraKeysAreIgnoredAndNullOptionalsAreAbsent) {
  // More than the default of 50, so the first answer shows the default and not the number of
  // sessions.
  for (int i = 0; i < 60; ++i) new_session();
  EXPECT_EQ(ok("list_sessions", R"({"limit":null})").size(), 50u);
  // Keys the command does not ask for are not checked, not even a numeric `sessionId`.
  EXPECT_EQ(ok("list_sessions", R"({"limit":2,"extra":{"deep":[1,2,3]},"sessionId":5})").size(), 2u);
  EXPECT_EQ(ok("screen_reading_available", R"({"anything":"at all"})"), Json(true));
}

TEST(SpawnCommand, AnswersOnceFromTheTaskWithTheBodysAnswerOrAnInternalErrorForAStrayException) {
  const struct {
    const char* name;
    std::function<Answer(std::stop_token)> body;
    Answer expected;
  } cases[] = {
      {"answer", [](std::stop_token) { return Answer::success("[1,2]"); }, Answer::success("[1,2]")},
      {"exception", [](std::stop_token) -> Answer { throw std::runtime_error("boom"); },
       Answer::failure(TavikError::internal("the command exception failed: boom"))},
  };
  for (const auto& c : cases) {
    runtime::TaskSet tasks;
    std::promise<std::pair<Answer, std::thread::id>> answered;
    auto future = answered.get_future();
    std::atomic<int> answers = 0;
    spawn_command(
        tasks, c.name,
        [&](Answer answer) {
          // Counted besides the promise, which can take only one value: a second `set_value` would
          // throw.
          ++answers;
          answered.set_value({std::move(answer), std::this_thread::get_id()});
        },
        c.body);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    const auto [answer, thread] = future.get();
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_NE(thread, std::this_thread::get_id()) << c.name;
    // Joining first lets a late second answer be counted, and ends the task's use of the locals
    // captured by reference.
    tasks.abort_and_join_all();
    EXPECT_EQ(answers.load(), 1) << c.name;
  }
}

TEST(SpawnCommand, ReturnsBeforeTheBodyEndsAndABodyStoppedAtExitStillAnswers) {
  runtime::TaskSet tasks;
  std::promise<void> body_started;
  std::vector<Answer> answers;
  std::mutex answers_mutex;
  spawn_command(
      tasks, "slow",
      [&](Answer answer) {
        const std::lock_guard lock(answers_mutex);
        answers.push_back(std::move(answer));
      },
      [&](std::stop_token stop) {
        // Signals that the body is under way, so the abort below does not meet a task yet to
        // start.
        body_started.set_value();
        std::mutex mutex;
        // The `_any` variant has waits that take a stop token, so a stop request wakes it without
        // a notify.
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Waits for the exit's stop request, bounded so a broken abort cannot hang the test.
        if (!wake.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; }))
          return Answer::failure(TavikError::cancelled());
        return Answer::success("null");
      });
  ASSERT_EQ(body_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    // This lock must be released before the join: the responder takes the same mutex, and holding
    // it would leave both threads waiting.
    const std::lock_guard lock(answers_mutex);
    EXPECT_TRUE(answers.empty()) << "the call stays pending while the body runs";
  }
  tasks.abort_and_join_all();
  const std::lock_guard lock(answers_mutex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front(), Answer::failure(TavikError::cancelled()));
}

TEST(Answers, RejectionsAreATavikErrorObjectOrAJsonStringOfTheTransportText) {
  EXPECT_EQ(Answer::failure(TavikError::not_found("session x")).json,
            R"({"kind":"not_found","message":"Not found: session x","retryable":false,"hint":null})");
  EXPECT_EQ(Answer::refusal("invalid args `a` for command `b`: \"q\"").json,
            R"("invalid args `a` for command `b`: \"q\"")");
  // The byte 0xFF is not valid UTF-8, which JSON text needs. It becomes U+FFFD, in UTF-8 the bytes
  // EF BF BD, and the rest of the message is kept.
  EXPECT_EQ(Answer::refusal("bad \xff byte").json, "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace tavik::commands
