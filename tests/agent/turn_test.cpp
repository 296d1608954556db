/*
 * Runs whole turns against a scripted loopback server, a port that refuses connections or the mock
 * provider, and checks what each turn leaves behind: the updates in the event sink, the stored
 * messages, the usage, the transmission log and the requests the server received. A test opens the
 * fixture, creates a session, builds a turn with inputs() and passes it to run(), then reads the
 * results back through updates(), messages() and transmissions(). The tests that loop over cases
 * keep one database and one state for all rows, so each row installs its own settings, sink and
 * session before it runs.
 */
#include "agent/turn.hpp"

#include <optional>
#include <string>
#include <vector>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/turn_fixture.hpp"
#include "providers/mock.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"

namespace tavik::agent {
namespace {

using namespace std::chrono_literals;
using tavik::testing::DripScript;
using tavik::testing::LoopbackServer;
using tavik::testing::RefusedPort;
using testing::content_frame;
using testing::finish_frames;
using testing::Json;
using testing::reasoning_frame;
using testing::shape_of;

class Turn : public testing::TurnFixture {};

// Joins the roles with single spaces, so one string comparison checks the number, order and kind
// of the stored messages. No messages give an empty string, which is what SequenceCase expects by
// default.
std::string roles_of(const std::vector<db::StoredMessage>& messages) {
  std::string roles;
  for (const auto& message : messages) roles.append(roles.empty() ? "" : " ").append(role_wire_name(message.role));
  return roles;
}

// The payload text the transmission log should show for a request body that was actually sent.
std::string payload_of_body(const std::string& body) {
  std::string payload;
  const Json request = Json::parse(body);
  for (const Json& message : request["messages"]) {
    const std::string role = message["role"];
    // A role other than system or user is labelled Assistant, so an unexpected role shows up as a
    // mismatch in the payload and not as an error here.
    const std::string shown = role == "system" ? "System" : role == "user" ? "User" : "Assistant";
    // A system message "S" and a user message "Q" become "[System] S", a blank line, "[User] Q".
    // The inner parentheses are needed: without them two character pointers would be added, which
    // does not compile. A content that is not a string makes get() throw.
    payload += (payload.empty() ? "" : "\n\n") + ("[" + shown + "] ") + message["content"].get<std::string>();
  }
  return payload;
}

// Loopback and RefusedPort point the settings at a local address; Mock leaves quiet_settings() as
// they are.
enum class Target { Loopback, RefusedPort, Mock };

// One row of the sequence test: how the provider behaves, then what the turn must leave behind.
// The defaults describe a reply with status 200 and a turn that stored, logged and sent nothing,
// so a row names only what differs.
struct SequenceCase {
  std::string name;
  Target target = Target::Loopback;
  std::vector<std::string> reply;  // the stream's frames, for the loopback target
  // Also picks the reply's content type: an event stream for 200, JSON for any other status.
  int status = 200;
  // How many pieces go out before the connection breaks; unset lets the reply run to its end.
  std::optional<std::size_t> break_after;
  bool fallback = false;
  bool kill_switch = false;
  std::string question = "What is a turn?";
  // Expected:
  std::string shape;
  // The error kind the last update must carry. Unset skips that check, and the shape alone tells
  // how the turn ended.
  std::optional<ErrorKind> failure;
  std::string stored_roles;
  // Counts log records, while requests counts what reached the server. They differ when nothing
  // answers: the refused port leaves one record and no request.
  std::size_t transmissions = 0;
  std::size_t requests = 0;
};

// In a shape a plus marks a run of equal updates: one piece reads "delta", two in a row read
// "delta+". The normal reply sends "Hel", then the reasoning "hm", then "lo" and "!", which gives
// "started delta reasoning delta+ completed".
TEST_F(Turn, EmitsItsUpdatesInOrderAndClosesExactlyOnceAfterEveryPiece) {
  const std::vector<std::string> normal{content_frame("Hel"), reasoning_frame("hm"), content_frame("lo"),
                                        content_frame("!"), finish_frames(10, 3)};
  // With break_after = 2 the third frame is never sent, and no finish frame follows, so the client
  // sees a stream cut short.
  const std::vector<std::string> broken{content_frame("one "), content_frame("two "), content_frame("never")};
  // Refusals by the gate or for a blank question come before "started" and leave no message,
  // record or request. Later failures keep the question and the record. Falling back is for a
  // connection that breaks or is refused: a status of 500 is an answer, so that row fails although
  // the fall-back is on.
  const std::vector<SequenceCase> cases{
      {.name = "normal turn",
       .reply = normal,
       .shape = "started delta reasoning delta+ completed",
       .stored_roles = "user assistant",
       .transmissions = 1,
       .requests = 1},
      {.name = "gate refusal before started",
       .reply = normal,
       .kill_switch = true,
       .shape = "failed",
       .failure = ErrorKind::PrivacyBlocked},
      {.name = "blank question",
       .reply = normal,
       .question = " \t\n ",
       .shape = "failed",
       .failure = ErrorKind::InvalidInput},
      {.name = "provider failure mid-stream",
       .reply = broken,
       .break_after = 2,
       .shape = "started delta+ failed",
       .failure = ErrorKind::Network,
       .stored_roles = "user",
       .transmissions = 1,
       .requests = 1},
      {.name = "rejected request never falls back",
       .reply = {R"({"error":{"message":"overloaded"}})"},
       .status = 500,
       .fallback = true,
       .shape = "started failed",
       .failure = ErrorKind::ProviderFailed,
       .stored_roles = "user",
       .transmissions = 1,
       .requests = 1},
      {.name = "fall-back mid-stream",
       .reply = broken,
       .break_after = 2,
       .fallback = true,
       .shape = "started delta+ completed",
       .stored_roles = "user assistant",
       .transmissions = 1,
       .requests = 1},
      {.name = "fall-back when nothing answers",
       .target = Target::RefusedPort,
       .fallback = true,
       .shape = "started delta+ completed",
       .stored_roles = "user assistant",
       .transmissions = 1},
      {.name = "mock provider",
       .target = Target::Mock,
       .shape = "started delta+ completed",
       .stored_roles = "user assistant",
       .transmissions = 1},
  };

  open();
  for (const SequenceCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so requests() counts this row's requests alone.
    LoopbackServer server;
    RefusedPort refused;
    server.routes().Post("/v1/chat/completions",
                         tavik::testing::drip(server, DripScript{.pieces = row.reply,
                                                                 .status = row.status,
                                                                 .content_type = row.status == 200 ? "text/event-stream"
                                                                                                   : "application/json",
                                                                 .break_after = row.break_after}));
    server.start();

    Settings settings = testing::quiet_settings();
    if (row.target == Target::Loopback) testing::use_loopback(settings, server.url("/v1"));
    if (row.target == Target::RefusedPort) testing::use_loopback(settings, refused.base_url() + "/v1");
    settings.providers.fallback_to_mock_when_offline = row.fallback;
    state().replace_settings(settings);
    if (row.kill_switch) state().privacy().engage_kill_switch();
    // A new sink for each row; with the old one updates() would still hold the previous row's
    // updates.
    events = std::make_shared<fakes::RecordingEventSink>();
    const std::string session = new_session();
    TurnInputs turn = inputs(session, row.question);
    // Copied before the turn is moved into run(), after which its fields can no longer be relied
    // on.
    const std::string turn_id = turn.turn_id;
    run(std::move(turn));
    // The state is shared by the rows, so a switch left engaged would block every row after this
    // one.
    if (row.kill_switch) state().privacy().release_kill_switch();

    // The "this->" is needed: the new variable already hides the member function of the same name
    // inside its own initialiser.
    const std::vector<Json> updates = this->updates();
    EXPECT_EQ(shape_of(updates), row.shape);
    for (const Json& update : updates) EXPECT_EQ(update["turnId"], turn_id);
    if (row.failure) {
      // Stops here on an empty list, because back() on an empty vector is undefined.
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(updates.back()["error"]["kind"], wire_name(*row.failure));
    }
    EXPECT_EQ(roles_of(messages(session)), row.stored_roles);
    EXPECT_EQ(transmissions().size(), row.transmissions);
    EXPECT_EQ(server.requests().size(), row.requests);
    // Messages are read by session, but the log is read as a whole. Without clearing it, the one
    // record of the normal turn would still be counted in the next row, which expects none.
    ASSERT_TRUE(db::clear_transmissions(database()));
  }
}

// The scripted reply makes five updates: started, the reasoning "hm", the deltas "Hel" and "lo!",
// and completed. The test then follows the same turn into the messages, the session title, the
// usage and the transmission log.
TEST_F(Turn, NormalTurnAnnouncesTheRequestAndStoresQuestionAnswerUsageAndWhatWasSent) {
  LoopbackServer server;
  server.routes().Post("/v1/chat/completions",
                       tavik::testing::drip(server, {.pieces = {reasoning_frame("hm"), content_frame("Hel"),
                                                                content_frame("lo!"), finish_frames(10, 3)}}));
  server.start();
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, server.url("/v1"));
  open(settings);
  const std::string session = new_session();

  TurnInputs turn = inputs(session, "  Where is  the build log?  ");
  const std::string turn_id = turn.turn_id;
  run(std::move(turn));

  const std::vector<Json> updates = this->updates();
  ASSERT_EQ(updates.size(), 5u);
  const Json& started = updates[0];
  // The expected text is parsed and dumped again, so the key order written here does not matter,
  // while a missing or additional field still fails. The token estimate is copied from the update
  // itself; the bound below is what checks it.
  EXPECT_EQ(started.dump(),
            Json::parse(R"({"type":"started","turnId":")" + turn_id + R"(","sessionId":")" + session +
                        R"(","provider":"openai_compatible","model":"loop-model","contextSources":["question"],)"
                        R"("redactions":[],"droppedMessages":0,"questionTruncated":false,"estimatedPromptTokens":)" +
                        started["estimatedPromptTokens"].dump() + "}")
                .dump());
  // Far more than a question of five words could need, so the estimate has to cover the rest of
  // the prompt as well.
  EXPECT_GT(started["estimatedPromptTokens"].get<std::uint64_t>(), 600u);
  // Compared without a parse, so the keys must stand in the alphabetical order that dump() writes.
  EXPECT_EQ(updates[1].dump(), R"({"text":"hm","turnId":")" + turn_id + R"(","type":"reasoning"})");
  // The text joins the two content pieces and leaves the reasoning out; the total of 13 is 10
  // prompt tokens plus 3 completion tokens.
  EXPECT_EQ(updates[4].dump(), Json::parse(R"({"type":"completed","turnId":")" + turn_id +
                                           R"(","text":"Hello!","stopReason":"stop","usage":)"
                                           R"({"promptTokens":10,"completionTokens":3,"totalTokens":13},)"
                                           R"("provider":"openai_compatible","model":"loop-model"})")
                                   .dump());

  // The question exactly as typed; the answer named after who gave it.
  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "  Where is  the build log?  ");
  EXPECT_EQ(stored[0].provider, std::nullopt);
  EXPECT_EQ(stored[1].content, "Hello!");
  EXPECT_EQ(stored[1].provider, "OpenAI-compatible");
  EXPECT_EQ(stored[1].model, "loop-model");
  EXPECT_EQ(stored[1].stop_reason, "stop");
  EXPECT_TRUE(stored[1].latency_ms.has_value());
  auto sessions = db::list_sessions(database(), 10);
  ASSERT_TRUE(sessions);
  // The title is trimmed and its runs of spaces are folded to one, unlike the stored question
  // above.
  EXPECT_EQ(sessions->at(0).title, "Where is the build log?");
  // 10 and 3 come from finish_frames(10, 3), and 13 is their sum.
  EXPECT_EQ(db::usage_summary(database(), "0000"), (Result<db::UsageSummary>{db::UsageSummary{1, 10, 3, 13}}));

  // What the log shows is what went out.
  const auto records = transmissions();
  ASSERT_EQ(records.size(), 1u);
  // Rebuilt from the body the server received, so the log is held against the request itself and
  // not against what the turn meant to send.
  const std::string payload = payload_of_body(server.requests().at(0).body);
  // The record does not name the session, although the turn ran in one.
  EXPECT_EQ(records[0].session_id, std::nullopt);
  EXPECT_EQ(records[0].provider, "OpenAI-compatible");
  EXPECT_EQ(records[0].model, "loop-model");
  EXPECT_EQ(records[0].destination, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(records[0].context_sources, std::vector<std::string>{"question"});
  EXPECT_EQ(records[0].payload_preview, payload);
  // Counts the bytes of the payload text, not those of the JSON body around it.
  EXPECT_EQ(records[0].bytes_sent, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(state().active_turn_id(), std::nullopt);
}

// Puts secrets in all three sources of the prompt: the question, an earlier message and the
// transcript. None may reach the server, while the stored question keeps its key.
TEST_F(Turn, MasksWhatIsSentButStoresTheQuestionAsTyped) {
  LoopbackServer server;
  server.routes().Post("/v1/chat/completions",
                       tavik::testing::drip(server, {.pieces = {content_frame("ok"), finish_frames(1, 1)}}));
  server.start();
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, server.url("/v1"));
  open(settings);
  const std::string session = new_session();
  const std::string key = "gsk_" + std::string(24, 'a');
  // Written straight to the database with an old date, so the turn finds it as history and it
  // sorts before the new question.
  ASSERT_TRUE(db::insert_message(database(), {.id = "old-1",
                                              .session_id = session,
                                              .role = Role::User,
                                              .content = "earlier: ghp_" + std::string(32, 'b'),
                                              .created_at = "2020-01-01T00:00:00.000Z"}));

  run(inputs(session, "why does " + key + " fail?", "screen shows " + key));

  const std::vector<Json> updates = this->updates();
  ASSERT_FALSE(updates.empty());
  // The groq key occurs in both the question and the transcript but is named once. The token
  // occurs only in the old message, so its name here shows that history is masked too.
  EXPECT_EQ(updates[0]["redactions"], Json::parse(R"(["groq-key","github-token"])"));
  EXPECT_EQ(updates[0]["contextSources"], Json::parse(R"(["question","conversation","transcript"])"));
  const std::string body = server.requests().at(0).body;
  // Searching for the bare prefix is stricter than searching for the whole key: a mask that kept
  // the first characters would fail as well.
  EXPECT_EQ(body.find("gsk_"), std::string::npos);
  EXPECT_EQ(body.find("ghp_"), std::string::npos);
  // Index 0 is the message inserted above; the question of this turn is index 1.
  EXPECT_EQ(messages(session).at(1).content, "why does " + key + " fail?");
}

TEST_F(Turn, LoadsOnlyTheNewestFortyMessagesAsHistory) {
  open();
  const std::string session = new_session();
  // Writes m0 to m44, with users on even numbers and assistants on odd ones. The seconds are
  // padded to two digits, so the stamps sort by age even when compared as text. With a limit of
  // 40, five of the 45 are left out.
  for (int i = 0; i < 45; ++i)
    ASSERT_TRUE(db::insert_message(database(), {.id = fmt::format("m{}", i),
                                                .session_id = session,
                                                .role = i % 2 == 0 ? Role::User : Role::Assistant,
                                                .content = fmt::format("message {}", i),
                                                .created_at = fmt::format("2020-01-01T00:00:{:02}.000Z", i)}));

  run(inputs(session, "And now?"));

  const std::vector<Json> updates = this->updates();
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[0]["contextSources"], Json::parse(R"(["question","conversation"])"));
  EXPECT_EQ(updates[0]["provider"], "mock");
  EXPECT_EQ(updates[0]["model"], "tavik-mock-1");
  // The mock tells how many non-system messages it was given: 40 from history and the question.
  EXPECT_NE(updates.back()["text"].get<std::string>().find("Conversation turns in context: 41"), std::string::npos);
  // A turn answered by the mock is logged too, with a destination that says nothing left the
  // machine.
  EXPECT_EQ(transmissions().at(0).destination, "local (no network)");
}

// The pieces already shown stay shown, and "started" keeps the provider that was asked first. From
// the break on everything is the mock's: the closing update, the stored answer and the usage row.
TEST_F(Turn, AfterAFallBackTheAnswerIsTheMocksAndIsStoredUnderItsName) {
  LoopbackServer server;
  server.routes().Post(
      "/v1/chat/completions",
      tavik::testing::drip(server, {.pieces = {content_frame("real "), content_frame("pieces "), content_frame("lost")},
                                    .break_after = 2}));
  server.start();
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, server.url("/v1"));
  settings.providers.fallback_to_mock_when_offline = true;
  open(settings);
  const std::string session = new_session();

  run(inputs(session, "Still there?"));

  const std::vector<Json> updates = this->updates();
  ASSERT_GE(updates.size(), 4u);
  EXPECT_EQ(updates[0]["provider"], "openai_compatible");
  EXPECT_EQ(updates[0]["model"], "loop-model");
  EXPECT_EQ(updates[1]["text"], "real ");
  EXPECT_EQ(updates[2]["text"], "pieces ");
  std::string mock_text;
  // Index 0 is "started", 1 and 2 are the two real pieces, and the last is "completed"; what lies
  // between is the mock's answer.
  for (std::size_t i = 3; i + 1 < updates.size(); ++i) mock_text += updates[i]["text"].get<std::string>();
  const Json& completed = updates.back();
  EXPECT_EQ(completed["type"], "completed");
  // Equal to the mock's pieces alone, so "real pieces " must not be carried over into the final
  // answer.
  EXPECT_EQ(completed["text"], mock_text);
  // The closing update names who answered, as the stored answer does.
  EXPECT_EQ(completed["provider"], "mock");
  EXPECT_EQ(completed["model"], "tavik-mock-1");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(mock_text.rfind("**Mock provider**", 0), 0u);

  const auto stored = messages(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, mock_text);
  EXPECT_EQ(stored[1].provider, "Mock");
  EXPECT_EQ(stored[1].model, "tavik-mock-1");
  {
    // The block ends the lock before transmissions() reads the same database. The statement is
    // declared after the connection and is therefore destroyed before it.
    auto connection = database().lock();
    ASSERT_TRUE(connection);
    auto usage = connection->prepare("SELECT provider, model FROM usage");
    ASSERT_TRUE(usage);
    // True means that a row was found; the columns can be read only then.
    ASSERT_EQ(usage->step(), Result<bool>(true));
    EXPECT_EQ(usage->text(0), Result<std::string>("Mock"));
    EXPECT_EQ(usage->text(1), Result<std::string>("tavik-mock-1"));
  }

  const auto records = transmissions();
  ASSERT_EQ(records.size(), 1u);
  // One record, under the provider the request went to: the mock taking over adds no second one.
  EXPECT_EQ(records[0].provider, "OpenAI-compatible");
}

// Each case fails after "started" but before a request leaves. The question is stored, while the
// log and the server must stay empty.
TEST_F(Turn, RecordsNothingForARequestThatIsNeverSent) {
  // Cleared for the length of the test, so that a key in the environment of whoever runs it cannot
  // stand in for the missing one.
  const fakes::ScopedEnv no_env_key("GROQ_API_KEY", std::nullopt);
  const fakes::ScopedEnv no_compatible_key("OPENAI_COMPATIBLE_API_KEY", std::nullopt);
  struct Case {
    std::string name;
    ProviderId provider;
    std::optional<std::string> stored_key;
    ErrorKind failure;
    std::string base_path = "/v1";  // after the loopback server's origin, or the whole URL when it has a colon
    // Left empty, the message is not checked.
    std::string message;
  };
  // What the client's refusal of a request reads as; the refused value is never quoted.
  const std::string kRefused = "Network problem: the request failed";
  // The values are matched to the fields by position, so reordering Case changes their meaning.
  // The first row leaves out the last two and gets "/v1" and no message.
  const std::vector<Case> cases{
      {"no API key", ProviderId::Groq, std::nullopt, ErrorKind::ProviderUnconfigured},
      {"a key no header can carry", ProviderId::Groq, "gsk_line\nbreak", ErrorKind::Network, "/v1", kRefused},
      {"a base URL that does not parse", ProviderId::Groq, "gsk_fine", ErrorKind::Network, "http://[::1/v1", kRefused},
      {"a base URL of another scheme", ProviderId::Groq, "gsk_fine", ErrorKind::Network, "ftp://127.0.0.1/v1",
       kRefused},
  };
  // Shared by all rows; the check after the loop therefore covers every one of them.
  LoopbackServer server;
  server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, {.pieces = {finish_frames(1, 1)}}));
  server.start();
  open();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Settings settings = testing::quiet_settings();
    settings.providers.active = row.provider;
    settings.providers.groq.base_url =
        row.base_path.find(':') == std::string::npos ? server.url(row.base_path) : row.base_path;
    state().replace_settings(settings);
    // The key store is not emptied between rows, so the case without a key has to come before
    // those that store one.
    if (row.stored_key) keys->put(secrets::kServiceName, "groq", *row.stored_key);
    events = std::make_shared<fakes::RecordingEventSink>();
    const std::string session = new_session();

    run(inputs(session, "Hello?"));

    const std::vector<Json> updates = this->updates();
    EXPECT_EQ(shape_of(updates), "started failed");
    EXPECT_EQ(updates.back()["error"]["kind"], wire_name(row.failure));
    if (!row.message.empty()) {
      EXPECT_EQ(updates.back()["error"]["message"], row.message);
    }
    EXPECT_EQ(roles_of(messages(session)), "user");
    // The log is not cleared in this loop, so a record left by any earlier row would fail here
    // too.
    EXPECT_TRUE(transmissions().empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Turn, WithoutTheTransmissionLogTheRequestStillGoesOut) {
  LoopbackServer server;
  server.routes().Post("/v1/chat/completions",
                       tavik::testing::drip(server, {.pieces = {content_frame("ok"), finish_frames(1, 1)}}));
  server.start();
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, server.url("/v1"));
  // Turns off the record alone; the server must still get its one request.
  settings.privacy.keep_transmission_log = false;
  open(settings);

  run(inputs(new_session(), "Quiet?"));

  EXPECT_EQ(shape_of(updates()), "started delta completed");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(transmissions().empty());
}

// Triggers make single statements fail, the way a full disk or a locked file would.
TEST_F(Turn, BookkeepingFailuresAfterAStreamedAnswerDoNotFailTheTurn) {
  struct Case {
    std::string name;
    // The middle part of a CREATE TRIGGER statement: when it fires and on which table.
    std::string trigger;
    // Sends the request to a port that refuses it, with no fall-back, so the turn is already
    // failing when the trigger fires.
    bool stream_fails = false;
    std::string shape;
    std::string stored_roles;
    std::optional<std::string> failure_text;
  };
  // Once the answer has streamed, a refused session touch or usage row is passed over, but an
  // answer that cannot be stored fails the turn. After a failed stream the refused touch is what
  // gets reported, as a database error. A refused transmission record stops the turn before any
  // piece arrives.
  const std::vector<Case> cases{
      {"session touch refused", "BEFORE UPDATE OF last_active_at ON sessions", false, "started delta+ completed",
       "user assistant"},
      {"usage refused", "BEFORE INSERT ON usage", false, "started delta+ completed", "user assistant"},
      {"answer refused", "BEFORE INSERT ON messages WHEN NEW.role = 'assistant'", false, "started delta+ failed",
       "user", "refused"},
      {"touch refused after a failed stream", "BEFORE UPDATE OF last_active_at ON sessions", true, "started failed",
       "user", "refused"},
      {"transmission record refused", "BEFORE INSERT ON transmission_log", false, "started failed", "user", "refused"},
  };
  RefusedPort refused;
  open();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Settings settings = testing::quiet_settings();
    if (row.stream_fails) testing::use_loopback(settings, refused.base_url() + "/v1");
    state().replace_settings(settings);
    events = std::make_shared<fakes::RecordingEventSink>();
    const std::string session = new_session();
    // Created after the session, so that only statements of the turn can meet it. RAISE(ABORT)
    // fails the statement, undoes its changes and gives 'refused' as the error text, which
    // failure_text looks for.
    exec("CREATE TRIGGER refuse " + row.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    run(inputs(session, "Count?"));
    // Dropped in each round, because creating a second trigger of the same name would fail.
    exec("DROP TRIGGER refuse;");

    const std::vector<Json> updates = this->updates();
    EXPECT_EQ(shape_of(updates), row.shape);
    EXPECT_EQ(roles_of(messages(session)), row.stored_roles);
    if (row.failure_text) {
      EXPECT_EQ(updates.back()["error"]["kind"], "database");
      EXPECT_NE(updates.back()["error"]["message"].get<std::string>().find(*row.failure_text), std::string::npos);
    }
  }
}

// "started" goes out before the database turns the unknown session down, so the failure follows it
// and does not replace it. The turn ends before anything is logged as sent.
TEST_F(Turn, ASessionThatDoesNotExistFailsAfterStarted) {
  open();
  run(inputs("no-such-session", "Hello?"));
  const std::vector<Json> updates = this->updates();
  EXPECT_EQ(shape_of(updates), "started failed");
  EXPECT_EQ(updates.back()["error"]["kind"], "database");
  EXPECT_TRUE(transmissions().empty());
}

// The server repeats its last piece until the client leaves, so this turn can end only by being
// cancelled.
TEST_F(Turn, AbortedMidStreamSendsItsQueuedPiecesAndNoClosingUpdate) {
  LoopbackServer server;
  // Set in the server's callback and polled by the test, which may be on different threads.
  std::atomic<bool> client_gone{false};
  server.routes().Post("/v1/chat/completions",
                       tavik::testing::drip(server, {.pieces = {content_frame("first "), content_frame("again ")},
                                                     .gap = 5ms,
                                                     .repeat_last_until_gone = true,
                                                     .on_client_gone = [&] { client_gone = true; }}));
  server.start();
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, server.url("/v1"));
  open(settings);
  const std::string session = new_session();

  TurnInputs turn = inputs(session, "Go on?");
  const std::string turn_id = turn.turn_id;
  // The lambda is mutable because it moves the turn out of its own capture. It holds the test's
  // locals by reference, so the task must end before they do.
  auto task = runtime::Task::spawn([&, turn = std::move(turn)](std::stop_token stop) mutable {
    run_turn_task(std::move(turn), events, state(), std::move(stop));
  });
  // Gives the state the handle that cancel_turn() needs. Registering after the spawn works here
  // because the endless reply keeps the turn running.
  state().start_active_turn({turn_id, task.abort_handle()});
  // Three updates are "started" and at least two pieces, which is what makes the shape below read
  // "delta+" and not "delta".
  ASSERT_TRUE(testing::wait_until([&] { return updates().size() >= 3; }));

  EXPECT_EQ(state().cancel_turn(), turn_id);
  // The updates are read after the task has ended, so none can still be added.
  testing::join_within(task);
  // Shows that cancelling also closes the connection and does not merely stop reading from it.
  EXPECT_TRUE(testing::wait_until([&] { return client_gone.load(); }));

  const std::vector<Json> updates = this->updates();
  // No closing update follows, and the partial answer is not stored, but the log keeps its record
  // because the request did go out.
  EXPECT_EQ(shape_of(updates), "started delta+");
  EXPECT_EQ(roles_of(messages(session)), "user");
  EXPECT_EQ(transmissions().size(), 1u);
  EXPECT_EQ(state().active_turn_id(), std::nullopt);
}

TEST_F(Turn, EmitFailuresAreIgnoredAndTheTurnStillCompletes) {
  open();
  events->fail_with(TavikError::platform("no window"));
  const std::string session = new_session();
  run(inputs(session, "Anyone?"));
  EXPECT_TRUE(updates().empty());
  // More than three attempts show that the turn went on emitting after the first failures.
  EXPECT_GT(events->attempts(), 3);
  EXPECT_EQ(roles_of(messages(session)), "user assistant");
}

}  // namespace
}  // namespace tavik::agent
