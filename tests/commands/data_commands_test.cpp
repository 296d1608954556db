/*
 * Runs the commands that list and clear transmissions, sum token usage and delete all history, and
 * checks their JSON answers against the rows, events and log they leave behind. Rows are mostly
 * inserted straight into the database, so a test sets their number and, through the manual clock,
 * their age. Where a test compares the whole event list, it empties the sink after seeding. A
 * second raw connection provokes failures and reads stored text.
 */
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using db::testing::LogCapture;
using db::testing::RawDb;
using testing::CommandTest;
using testing::Json;

class DataCommands : public CommandTest {
 protected:
  // Numbers the rows from 1 to `count` in both the preview and `bytes_sent`, so a row read back
  // shows which insert it came from. A failed insert ends this helper only; the test body goes on.
  void record_transmissions(int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_TRUE(db::insert_transmission(*database, {.session_id = std::nullopt,
                                                      .provider = "Groq",
                                                      .model = "m",
                                                      .destination = "https://api.groq.com/openai/v1",
                                                      .payload_preview = "question " + std::to_string(i),
                                                      .context_sources = {"question"},
                                                      .bytes_sent = i}));
    }
  }
  // `total` must be at least 1: it is unsigned, so 0 would make `prompt_tokens` wrap round. A
  // total of 10 is stored as 9 + 1.
  void record_usage(std::uint32_t total) {
    ASSERT_TRUE(db::insert_usage(
        *database,
        {.provider = "Groq", .model = "m", .prompt_tokens = total - 1, .completion_tokens = 1, .total_tokens = total}));
  }
};

TEST_F(DataCommands, ListTransmissionsLimitsAndOrder) {
  // Five rows more than the largest answer below, so 1000 is the command's cap and not the table
  // running out.
  record_transmissions(1005);
  const struct {
    const char* args;
    std::size_t count;
  } cases[] = {
      {"{}", 100},           {R"({"limit":null})", 100},  {R"({"limit":0})", 0},
      {R"({"limit":7})", 7}, {R"({"limit":5000})", 1000}, {R"({"limit":100000})", 1000},
  };
  // A missing and a null limit both mean 100, 0 is a real limit that gives an empty list, and 5000
  // is cut to 1000 rather than refused.
  for (const auto& c : cases) EXPECT_EQ(ok("list_transmissions", c.args).size(), c.count) << c.args;

  const Json newest = ok("list_transmissions", R"({"limit":1})")[0];
  // Parsing and dumping the expected text gives both sides the same formatting. Json keeps keys in
  // order, so the order of the fields is compared too.
  EXPECT_EQ(newest.dump(),
            Json::parse(R"({"id":1005,"sessionId":null,"provider":"Groq","model":"m",)"
                        R"("destination":"https://api.groq.com/openai/v1","contextSources":["question"],)"
                        R"("payloadPreview":"question 1005","bytesSent":1005,"createdAt":")" +
                        format_timestamp(clock.now()) + R"("})")
                .dump());
}

TEST_F(DataCommands, ClearingTransmissionsLeavesUsageAlone) {
  record_transmissions(3);
  record_usage(10);
  EXPECT_EQ(ok("clear_transmissions"), nullptr);
  EXPECT_EQ(ok("list_transmissions"), Json::array());
  EXPECT_EQ(ok("usage_summary")["requests"], 1);
}

TEST_F(DataCommands, UsageSummaryPeriods) {
  // With no rows the sums must be 0, not null.
  EXPECT_EQ(call("usage_summary").json, R"({"requests":0,"promptTokens":0,"completionTokens":0,"totalTokens":0})");

  // Far enough ahead that even the row 4000 days old falls 1000 days after the clock's start. Rows
  // are written oldest first, so the clock only moves forward.
  const auto now = clock.now() + std::chrono::days(5000);
  // Each total fills its own decimal digit, so a sum tells which rows were counted: 1110 is all
  // but the oldest, 110 the two youngest.
  const std::pair<std::chrono::hours, std::uint32_t> rows[] = {
      {std::chrono::days(4000), 10000}, {std::chrono::days(3000), 1000}, {std::chrono::days(2), 100}, {1h, 10}};
  for (const auto& [age, total] : rows) {
    clock.set(now - age);
    record_usage(total);
  }
  clock.set(now);

  const struct {
    const char* args;
    std::int64_t requests;
    std::int64_t total;
  } cases[] = {
      {"{}", 4, 11110},
      {R"({"days":null})", 4, 11110},
      {R"({"days":0})", 1, 10},
      {R"({"days":1})", 1, 10},
      {R"({"days":3})", 2, 110},
      {R"({"days":99999})", 3, 1110},
      {R"({"days":3650})", 3, 1110},
  };
  // Zero days counts as one, and 99999 as 3650, which leaves out the row 4000 days old; only a
  // missing or null `days` covers everything.
  for (const auto& c : cases) {
    const Json summary = ok("usage_summary", c.args);
    EXPECT_EQ(summary["requests"], c.requests) << c.args;
    EXPECT_EQ(summary["totalTokens"], c.total) << c.args;
    // Each row holds one completion token, so the rest is prompt: for 3 days 110 - 2 = 108, from
    // 99 + 9.
    EXPECT_EQ(summary["completionTokens"], c.requests) << c.args;
    EXPECT_EQ(summary["promptTokens"], c.total - c.requests) << c.args;
  }
}

// The answer in progress ends on the page as stopped whatever becomes of the deletion; the windows and the
// heard lines follow the rows: they go when the rows are gone, even when the file could not be tidied up after.
TEST_F(DataCommands, ClearAllHistoryStopsTheAnswerInProgressAndTellsTheWindowsWhateverTheOutcome) {
  const std::string stopped_update =
      R"({"type":"failed","turnId":"turn-1","error":{"kind":"cancelled","message":"Request cancelled",)"
      R"("retryable":false,"hint":null}})";
  // One outcome of the deletion. `arrange` runs after seeding, just before the call; `answer` and
  // `events` must match in full, while each `logged` text need only occur somewhere in the log.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool rows_gone;
    std::string answer;
    std::vector<fakes::RecordingEventSink::Event> events;
    std::vector<std::string> logged;
  };
  // Lives outside the cases so that the connection opened by `arrange` stays open during the
  // command.
  std::optional<RawDb> reader;
  const std::vector<Case> cases{
      {.name = "everything finished",
       .arrange = [] {},
       .rows_gone = true,
       .answer = "null",
       .events = {{"tavik:turn", stopped_update}, {"history:cleared", "null"}},
       .logged = {"INFO tavik_lib::commands: data.history.cleared"}},
      {.name = "the log kept open by a reader",
       .arrange =
           [&] {
             reader.emplace(dir / "tavik.db");
             // In SQLite a plain BEGIN takes no lock yet. The SELECT after it starts the read, and
             // that snapshot keeps the write-ahead log from being truncated while rows can still
             // be deleted.
             reader->exec("BEGIN");
             EXPECT_EQ(reader->integer("SELECT count(*) FROM sessions"), 1);
           },
       .rows_gone = true,
       .answer = R"({"unfinished":"The history was deleted, but the write-ahead log could not be truncated )"
                 R"((database is busy), so deleted text may remain on disk until the next deletion."})",
       .events = {{"tavik:turn", stopped_update}, {"history:cleared", "null"}},
       .logged = {"INFO tavik_lib::commands: data.history.cleared",
                  "WARN tavik_lib::commands: data.history.tidy_up_failed error=\"Local database error: the "
                  "write-ahead log could not be truncated (database is busy)\""}},
      {.name = "a deletion rolled back",
       .arrange =
           [&] {
             // The trigger fires per deleted row, so it needs the usage row seeded for each case.
             // The session must survive as well, which shows that no part of the deletion stuck.
             raw().exec(
                 "CREATE TRIGGER refuse BEFORE DELETE ON usage BEGIN SELECT RAISE(ABORT, 'usage is locked'); END");
           },
       .rows_gone = false,
       .answer = R"({"kind":"database","message":"Local database error: usage is locked","retryable":false,)"
                 R"("hint":null})",
       .events = {{"tavik:turn", stopped_update}},
       .logged = {"WARN tavik_lib::commands: data.history.clear_failed"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ok("current_session");
    record_usage(5);
    std::stop_source turn;
    // The handle shares its stop state with `turn`, so the stop can be seen here without a real
    // answer running.
    state->start_active_turn({"turn-1", runtime::AbortHandle(turn)});
    state->push_transcript_line(TranscriptLine{.text = "What is the budget for next quarter?"});
    events->clear();
    row.arrange();

    LogCapture logs;
    EXPECT_EQ(call("clear_all_history").json, row.answer);
    const std::string log = logs.take();
    // Ends the open read, so the cleanup below finds the log free again.
    reader.reset();

    EXPECT_TRUE(turn.stop_requested());
    EXPECT_EQ(state->active_turn_id(), std::nullopt);
    EXPECT_EQ(events->events(), row.events);
    // Heard lines go out as context with the next question: they go with the rest, and only then.
    EXPECT_EQ(state->transcript_lines().empty(), row.rows_gone);
    EXPECT_EQ(ok("list_sessions").empty(), row.rows_gone);
    EXPECT_EQ(ok("usage_summary")["requests"] == 0, row.rows_gone);
    for (const std::string& line : row.logged) EXPECT_NE(log.find(line), std::string::npos) << log;
    // Back to an empty state for the next case. The trigger has to go first, or it would refuse
    // this deletion too; the heard lines live in the state, not the database, and are cleared
    // separately.
    raw().exec("DROP TRIGGER IF EXISTS refuse");
    ASSERT_TRUE(db::clear_all_history(*database));
    state->clear_transcript();
  }

  // Windows that cannot be told change nothing about the deletion's answer.
  events->fail_with(TavikError::platform("no window"));
  std::stop_source turn;
  state->start_active_turn({"turn-2", runtime::AbortHandle(turn)});
  EXPECT_EQ(ok("clear_all_history"), nullptr);
  EXPECT_TRUE(turn.stop_requested());
}

// A question past its last stop check, waiting on its key (a keyring can take a while), when all history is
// deleted: the request it was about to make is neither recorded nor sent, so "What was sent" does not list the
// deleted question again, whether the transmission log is kept or not. The read is one whose answer is already
// on its way, which the stop no longer cuts short.
TEST_F(DataCommands, AQuestionReadingItsKeyWhileTheHistoryIsDeletedIsNeitherRecordedNorSent) {
  tavik::testing::LoopbackServer server;
  // The route would answer with a complete stream, so a request that slipped out would succeed and
  // show up in `server.requests()`.
  server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, {.pieces = {"data: [DONE]\n\n"}}));
  server.start();
  credentials->put(secrets::kServiceName, "openai-compatible", "sk-local");
  for (const bool keep_log : {true, false}) {
    SCOPED_TRACE(keep_log ? "log kept" : "log not kept");
    Settings settings;
    settings.providers.active = ProviderId::OpenAiCompatible;
    settings.providers.openai_compatible.base_url = server.url("/v1");
    settings.providers.openai_compatible.model = "loop-model";
    settings.providers.openai_compatible.requires_api_key = true;
    settings.privacy.keep_transmission_log = keep_log;
    replace_settings(settings);
    events->clear();
    credentials->hold_reads(fakes::FakeCredentialStore::OnStop::GoOn);

    const std::string turn_id = ok("ask", R"({"question":"What did the board decide?"})")["turnId"];
    // Only a held read proves the turn has reached its key; deleting earlier could stop it at a
    // prior check and miss this case.
    ASSERT_TRUE(credentials->wait_for_held_read(10s));
    EXPECT_EQ(ok("clear_all_history"), nullptr);
    // A zero wait merely looks: the read is still held after the command returned.
    EXPECT_TRUE(credentials->wait_for_held_read(0ms)) << "the deletion waited for the key read";
    credentials->let_reads_through();
    // The stopped turn ends by itself once its read returns; joining waits for that.
    state->tasks().abort_and_join_all();

    // With the log not kept this list is empty in any case, so there the server's request list is
    // the check that counts.
    EXPECT_EQ(ok("list_transmissions"), Json::array());
    EXPECT_TRUE(server.requests().empty());
    std::vector<std::string> told;
    for (const auto& event : events->events()) {
      const Json payload = Json::parse(event.payload);
      told.push_back(event.name +
                     (payload.is_object() ? " " + payload.value("type", "") + " " + payload.value("turnId", "") : ""));
    }
    // The whole sequence is compared, so a second ending sent by the turn after its read returned
    // would fail here.
    EXPECT_EQ(told, (std::vector<std::string>{"tavik:turn started " + turn_id, "tavik:turn failed " + turn_id,
                                              "history:cleared"}));
  }
}

TEST_F(DataCommands, ClearAllHistoryKeepsTheSettingsAndTheKeys) {
  Settings settings;
  settings.general.default_mode = Mode::Writing;
  replace_settings(settings);
  ok("set_api_key", R"({"provider":"groq","key":"gsk"})");
  ok("current_session");
  record_transmissions(2);
  record_usage(5);
  const std::string settings_before = call("get_settings").json;
  const std::string keys_before = call("key_statuses").json;

  events->clear();
  LogCapture logs;
  EXPECT_EQ(ok("clear_all_history"), nullptr);
  EXPECT_NE(logs.take().find("data.history.cleared"), std::string::npos);
  // With no answer in progress there is no stop to tell of.
  EXPECT_EQ(event_names(), std::vector<std::string>{"history:cleared"});

  EXPECT_EQ(ok("list_transmissions"), Json::array());
  EXPECT_EQ(ok("usage_summary")["requests"], 0);
  EXPECT_EQ(ok("list_sessions"), Json::array());
  EXPECT_EQ(call("get_settings").json, settings_before);
  // Reads the stored document past the program's state, since the settings held in memory would
  // not show that the row was gone.
  EXPECT_EQ(raw().text("SELECT value FROM settings WHERE key = 'app'"), settings_before);
  EXPECT_EQ(call("key_statuses").json, keys_before);
}

TEST_F(DataCommands, AFailedClearAllHistoryIsADatabaseErrorAndKeepsEverything) {
  ok("current_session");
  record_usage(5);
  raw().exec("CREATE TRIGGER refuse BEFORE DELETE ON usage BEGIN SELECT RAISE(ABORT, 'usage is locked'); END");
  LogCapture logs;
  // `error` demands an object, so this also checks that the call failed in its body and was not
  // refused for its arguments.
  EXPECT_EQ(error("clear_all_history")["message"], "Local database error: usage is locked");
  const std::string log = logs.take();
  EXPECT_EQ(log.find("data.history.cleared"), std::string::npos);
  EXPECT_NE(log.find("data.history.clear_failed error=\"Local database error: usage is locked\""), std::string::npos)
      << log;
  EXPECT_EQ(ok("list_sessions").size(), 1u);
  for (const auto& name : event_names()) EXPECT_NE(name, "history:cleared");
}

}  // namespace
}  // namespace tavik::commands
