/*
 * Exercises the session commands through JSON calls and then looks at the rows they leave in the
 * database. The fixture's clock moves only when a test advances it, so idle timeouts and end times
 * come out exact. Sessions are made either by the command under test or by the fixture's
 * new_session, and raw() reads the tables directly, past the commands, to show what was really
 * written.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandTest;
using testing::Json;

TEST_F(CommandTest, CurrentSessionIsTheSameWithinTheIdleTimeoutAndANewOneAfterIt) {
  Settings settings;
  settings.general.default_mode = Mode::Coding;
  settings.general.session_idle_timeout_minutes = 5;
  replace_settings(settings);

  const Json first = ok("current_session");
  EXPECT_EQ(first["mode"], "coding");
  EXPECT_EQ(first["messageCount"], 0);
  // Four minutes is inside the 5 minute timeout. The next gap of six is past it whether idleness
  // counts from the last call (6) or from the start of the session (10).
  clock.advance(4min);
  EXPECT_EQ(ok("current_session")["id"], first["id"]);
  clock.advance(6min);
  EXPECT_NE(ok("current_session")["id"], first["id"]);
}

TEST_F(CommandTest, NewSessionEndsOnlyTheCurrentSessionAndTakesTheGivenOrDefaultMode) {
  const Json first = ok("new_session");
  EXPECT_EQ(first["mode"], "general");
  EXPECT_TRUE(first["endedAt"].is_null());

  const Json second = ok("new_session", R"({"mode":"study"})");
  EXPECT_EQ(second["mode"], "study");
  EXPECT_EQ(second["endedAt"], nullptr);
  // The clock has not moved since the first session was made, so its end time must equal the
  // current time exactly.
  EXPECT_EQ(raw().text("SELECT ended_at FROM sessions WHERE id = '" + first["id"].get<std::string>() + "'"),
            format_timestamp(clock.now()));

  // A session that fell out of the idle timeout is not current, so it keeps no end time.
  clock.advance(31min);
  // A mode may also come as an object with one key and a null value; it means the same as the
  // plain string "meeting". The missing end time of the second session reads back as empty text.
  const Json third = ok("new_session", R"({"mode":{"meeting":null}})");
  EXPECT_EQ(third["mode"], "meeting");
  EXPECT_EQ(raw().text("SELECT ended_at FROM sessions WHERE id = '" + second["id"].get<std::string>() + "'"), "");
}

TEST_F(CommandTest, ListSessionsLimits) {
  // More sessions than the cap of 500, so that a limit above the cap can be seen to be cut.
  for (int i = 0; i < 510; ++i) new_session();
  // A missing or null limit means 50, while 0 is taken literally and gives an empty list. The last
  // row is the largest unsigned 32-bit number, which must be capped and not wrap round.
  const struct {
    const char* args;
    std::size_t count;
  } cases[] = {
      {"{}", 50},
      {R"({"limit":null})", 50},
      {R"({"limit":0})", 0},
      {R"({"limit":3})", 3},
      {R"({"limit":500})", 500},
      {R"({"limit":100000})", 500},
      {R"({"limit":4294967295})", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("list_sessions", c.args).size(), c.count) << c.args;
}

TEST_F(CommandTest, SessionMessagesAnswersTheMessagesInOrderAndAnEmptyListForAnUnknownSession) {
  const db::Session session = new_session();
  // Both messages get the same created_at, since the clock stands still between them, so the time
  // alone cannot give the expected order.
  for (const char* content : {"first", "second"}) {
    db::StoredMessage message;
    message.id = std::string("message-") + content;
    message.session_id = session.id;
    message.content = content;
    message.created_at = format_timestamp(clock.now());
    ASSERT_TRUE(db::insert_message(*database, message));
  }
  const Json messages = ok("session_messages", Json{{"sessionId", session.id}}.dump());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], "first");
  EXPECT_EQ(messages[1]["content"], "second");
  // "content" would come before "id" in alphabetical order, so this shows that the answer's own
  // key order is kept.
  EXPECT_EQ(messages[0].begin().key(), "id");
  EXPECT_EQ(ok("session_messages", R"({"sessionId":"no-such-session"})"), Json::array());
}

TEST_F(CommandTest, RenameSessionTrimsTheTitleRefusesABlankOneAndNamesAnUnknownIdAsSent) {
  const db::Session session = new_session();
  // The session is ended first so that the checks below can show a rename leaving the end time
  // alone.
  ASSERT_TRUE(db::end_session(*database, session.id));
  const std::string ended_at = raw().text("SELECT ended_at FROM sessions");

  // The title is wrapped in an em space, plain spaces and a newline, so trimming has to cover
  // Unicode white space.
  EXPECT_EQ(ok("rename_session", Json{{"sessionId", session.id}, {"title", "\u2003 Standup notes \n"}}.dump()),
            nullptr);
  EXPECT_EQ(raw().text("SELECT title FROM sessions"), "Standup notes");
  EXPECT_EQ(raw().text("SELECT ended_at FROM sessions"), ended_at);

  const Json blank = error("rename_session", Json{{"sessionId", session.id}, {"title", " \t\u00a0 "}}.dump());
  EXPECT_EQ(blank, Json::parse(R"({"kind":"invalid_input","message":"Session title cannot be empty.",)"
                               R"("retryable":false,"hint":null})"));
  EXPECT_EQ(raw().text("SELECT title FROM sessions"), "Standup notes");

  // One of the two spaces before "nobody" belongs to the message and the other to the id, which is
  // therefore quoted untrimmed.
  EXPECT_EQ(error("rename_session", R"({"sessionId":" nobody ","title":"x"})")["message"],
            "Not found: session  nobody ");
}

TEST_F(CommandTest, DeleteAndEndSessionAnswerNullForUnknownIdsAndEndingKeepsTheFirstEndTime) {
  const db::Session session = new_session();
  const std::string args = Json{{"sessionId", session.id}}.dump();
  EXPECT_EQ(ok("end_session", args), nullptr);
  const std::string first_end = raw().text("SELECT ended_at FROM sessions");
  // Moves the clock so that a second end, if it were written, would leave a different time.
  clock.advance(1h);
  EXPECT_EQ(ok("end_session", args), nullptr);
  EXPECT_EQ(raw().text("SELECT ended_at FROM sessions"), first_end);

  EXPECT_EQ(ok("end_session", R"({"sessionId":"unknown"})"), nullptr);
  EXPECT_EQ(ok("delete_session", R"({"sessionId":"unknown"})"), nullptr);
  // The known session is still there, so deleting an unknown id removed nothing else.
  EXPECT_EQ(raw().integer("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(ok("delete_session", args), nullptr);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM sessions"), 0);
}

TEST_F(CommandTest, ADatabaseFailureIsAnsweredAsADatabaseError) {
  // RAISE(ABORT) makes SQLite fail the insert with this text, which must come back after the
  // database error prefix.
  raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'sessions are locked'); END");
  const Json failed = error("new_session");
  EXPECT_EQ(failed["kind"], "database");
  EXPECT_EQ(failed["message"], "Local database error: sessions are locked");
}

}  // namespace
}  // namespace tavik::commands
