/*
 * Exercises the storage of sessions, messages, token usage and transmissions against a real
 * database file in a temporary directory. The fixture opens the database with a clock that moves
 * by hand, so expected timestamps are exact and idle times or retention periods pass without
 * waiting. Where the functions under test cannot arrange or show something, a RawDb, a separate
 * connection to the same file, plants odd rows or reads what was committed. The title and prompt
 * conversions are tested without a database.
 */
#include <chrono>
#include <future>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "db/db_test_support.hpp"
#include "db/history.hpp"
#include "support/heap_peak.hpp"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::database_failure;
using testing::ManualClock;
using testing::RawDb;
using testing::TempDir;

// The test framework builds a new fixture for each test, so each starts with a new file and with
// the clock at 2024-05-01T09:30:00.250Z, the instant many expectations spell out.
class History : public ::testing::Test {
 protected:
  // Opening happens here and not in a constructor because ASSERT_TRUE returns from the function it
  // stands in, which a constructor does not allow. A fatal failure here also makes the framework
  // skip the test body, so no test runs with a null `db`.
  void SetUp() override {
    // The function handed over shares its time with `clock`, so a later `advance` or `set` is seen
    // by the open database at once.
    auto opened = Db::open(path(), clock.clock());
    ASSERT_TRUE(opened) << opened.error().debug();
    db = std::move(*opened);
  }

  std::filesystem::path path() const { return dir / "tavik.db"; }
  std::string now() const { return format_timestamp(clock.now()); }

  // A function that returns a value cannot use ASSERT_TRUE, so a failed creation is recorded and
  // the test goes on with a default Session.
  Session new_session(Mode mode = Mode::General) {
    auto session = create_session(*db, mode);
    EXPECT_TRUE(session) << session.error().debug();
    return session.value_or(Session{});
  }

  // Builds a message without storing it. The creation time is read here, not in `store`, so moving
  // the clock between the two calls does not change it; the provider, model, latency and stop
  // reason are left for the test to set.
  StoredMessage message(const std::string& session_id, Role role, std::string content) {
    StoredMessage stored;
    stored.id = new_uuid_for_test();
    stored.session_id = session_id;
    stored.role = role;
    stored.content = std::move(content);
    stored.created_at = now();
    return stored;
  }

  // A failed assertion leaves this helper but not the test that called it; the test is marked as
  // failed and continues.
  void store(const StoredMessage& stored) {
    auto inserted = insert_message(*db, stored);
    ASSERT_TRUE(inserted) << inserted.error().debug();
  }

  // The counter lives as long as the process and is not reset between tests, so the number in an
  // id depends on what ran before. Compare with the id of the built message, not with a literal.
  static std::string new_uuid_for_test() {
    static int counter = 0;
    return "message-" + std::to_string(++counter);
  }

  // Members are destroyed in reverse order, so the fixture lets go of `db` before the directory is
  // removed. Keep `dir` first, or the files would be deleted under an open database.
  TempDir dir;
  ManualClock clock{testing::reference_time()};
  std::shared_ptr<Db> db;
};

// Keeps the order of the input, so comparing the ids checks the order and the number of messages
// together.
std::vector<std::string> ids_of(const std::vector<StoredMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

TEST_F(History, CreateSessionStartsAnUntitledSessionNowWithAFreshLowerCaseV4Id) {
  const Session session = new_session(Mode::Research);
  EXPECT_EQ(session.id.size(), 36u);
  EXPECT_EQ(session.id[14], '4') << session.id;
  EXPECT_EQ(session.id.find_first_not_of("0123456789abcdef-"), std::string::npos) << session.id;
  EXPECT_EQ(session.title, std::nullopt);
  EXPECT_EQ(session.mode, Mode::Research);
  EXPECT_EQ(session.started_at, "2024-05-01T09:30:00.250Z");
  EXPECT_EQ(session.last_active_at, "2024-05-01T09:30:00.250Z");
  EXPECT_EQ(session.ended_at, std::nullopt);
  EXPECT_EQ(session.message_count, 0);

  auto listed = list_sessions(*db, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The returned session is compared with the row read back, so a value that was answered but not
  // stored would show up here.
  EXPECT_EQ(listed->front(), session);
}

TEST_F(History, CurrentSessionFollowsTheIdleTimeoutAndSkipsEndedSessions) {
  struct Case {
    std::string name;
    std::chrono::minutes idle_for;
    bool ended;
    bool current;
  };
  const std::vector<Case> cases = {
      {"active 29 minutes ago", 29min, false, true},
      {"active exactly 30 minutes ago", 30min, false, true},
      {"active 31 minutes ago", 31min, false, false},
      {"ended a minute ago", 1min, true, false},
  };
  for (const auto& c : cases) {
    // The clock runs on from case to case and the last call of a case may create a session, so
    // leftovers must go. Without this, the third case would leave a Study session active at 11:00,
    // and the fourth, which looks at 11:01, would find it current.
    ASSERT_TRUE(clear_all_history(*db));
    const Session session = new_session();
    if (c.ended) {
      ASSERT_TRUE(end_session(*db, session.id));
    }
    // The ended session is idle for one minute, well inside the 30, so its end alone can explain
    // why it is not current.
    clock.advance(c.idle_for);

    auto current = current_session(*db, 30);
    ASSERT_TRUE(current) << c.name;
    EXPECT_EQ(current->has_value(), c.current) << c.name;
    // The expectation above does not stop the test, so the value is tested again before it is
    // dereferenced.
    if (c.current && current->has_value()) {
      EXPECT_EQ((*current)->id, session.id) << c.name;
    }

    // This comes after the plain lookup because it may insert a session, which the lookup would
    // then find. Asking for Study while the existing session is General lets the mode tell a new
    // session from a reused one.
    auto chosen = current_or_create_session(*db, 30, Mode::Study);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->id == session.id, c.current) << c.name;
    if (!c.current) {
      EXPECT_EQ(chosen->mode, Mode::Study) << c.name;
    }
  }
}

TEST_F(History, TheMostRecentlyActiveOpenSessionIsCurrent) {
  const Session first = new_session();
  clock.advance(1min);
  const Session second = new_session();
  clock.advance(1min);
  // Until this call the second session, started at 09:31, is the latest. Touching the first at
  // 09:32 puts it ahead, so start order and activity order now differ.
  ASSERT_TRUE(touch_session(*db, first.id));

  auto current = current_session(*db, 30);
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ((*current)->id, first.id);
  EXPECT_EQ((*current)->last_active_at, "2024-05-01T09:32:00.250Z");

  auto listed = list_sessions(*db, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, first.id);
  EXPECT_EQ((*listed)[1].id, second.id);
  auto limited = list_sessions(*db, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

// Repeats bytes, not characters, so malformed pieces pass through unchanged. A count of zero or
// less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SessionTitle, IsTheQuestionsWordsJoinedAndCutToSixtyScalarValues) {
  const std::string eighty_words = repeat("word ", 80);
  // This constructor takes a position and a count: the first 60 of 400 characters. Twelve times
  // the five characters of "word " make exactly 60, so the expected title ends in a space.
  const std::string sixty_chars_of_words = std::string(eighty_words, 0, 60);
  struct Case {
    std::string name;
    std::string question;
    std::string title;
  };
  // White space is joined first and the cut comes last, with nothing trimmed after it: 58 letters,
  // a space and `b` make 60, and 59 letters and a space also make 60, so that space stays. The
  // limit counts characters, so 60 times é is a title of 120 bytes.
  const std::vector<Case> cases = {
      {"eighty words", eighty_words, sixty_chars_of_words},
      {"only spaces and line breaks", "  \n \r\n  ", ""},
      {"runs of white space", " \t\n hello \t \n\n  world \t\r\n", "hello world"},
      {"cut inside a word keeps the partial word", std::string(58, 'a') + " bcdef", std::string(58, 'a') + " b"},
      {"sixtieth character is a space", std::string(59, 'a') + " bcdef", std::string(59, 'a') + " "},
      {"counts characters, not bytes", repeat("é", 70), repeat("é", 60)},
      {"every White_Space character splits words",
       "a\u0085b\u00a0c\u1680d\u2003e\u2028f\u2029g\u202fh\u205fi\u3000j\vk\fl", "a b c d e f g h i j k l"},
      {"a zero-width space is not white space", "zero\u200bwidth", "zero\u200bwidth"},
      {"a malformed byte is kept and counts as one character", repeat("\xff", 61), repeat("\xff", 60)},
      {"four-byte characters count once", repeat("\xf0\x9f\x99\x82", 61), repeat("\xf0\x9f\x99\x82", 60)},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_question(c.question), c.title) << c.name;
}

TEST_F(History, TitleIsSetOnlyOnAnUntitledSession) {
  const Session untitled = new_session();
  const Session empty_title = new_session();
  const Session titled = new_session();
  // An empty title is stored text, not null, yet the expectations below want it treated as
  // untitled too.
  ASSERT_TRUE(rename_session(*db, empty_title.id, ""));
  ASSERT_TRUE(rename_session(*db, titled.id, "Kept"));

  for (const auto& session : {untitled, empty_title, titled})
    ASSERT_TRUE(title_session_if_untitled(*db, session.id, "  How do   I\tship it?  "));
  // The first question has already given this session a title, so the call must succeed and change
  // nothing.
  ASSERT_TRUE(title_session_if_untitled(*db, untitled.id, "a second question"));
  const Session blank = new_session();
  // A question of nothing but white space yields an empty title; the session must then stay at
  // null instead of receiving an empty text.
  ASSERT_TRUE(title_session_if_untitled(*db, blank.id, " \n\t "));

  std::map<std::string, std::optional<std::string>> titles;
  // The list gets a name so that it outlives the loop. Before C++23, a range-for directly over
  // `list_sessions(...).value()` would walk a vector whose owning temporary is already destroyed.
  const auto sessions = list_sessions(*db, 10).value();
  for (const auto& session : sessions) titles[session.id] = session.title;
  EXPECT_EQ(titles[untitled.id], "How do I ship it?");
  EXPECT_EQ(titles[empty_title.id], "How do I ship it?");
  EXPECT_EQ(titles[titled.id], "Kept");
  EXPECT_EQ(titles[blank.id], std::nullopt);
}

TEST_F(History, RenamingAMissingSessionIsNotFoundWhileDeletingOrEndingItIsFine) {
  auto renamed = rename_session(*db, "no-such-id", "Title");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(renamed.error().message(), "Not found: session no-such-id");
  EXPECT_TRUE(delete_session(*db, "no-such-id"));
  EXPECT_TRUE(end_session(*db, "no-such-id"));
}

TEST_F(History, EndingASessionKeepsTheFirstEndTime) {
  const Session session = new_session();
  ASSERT_TRUE(end_session(*db, session.id));
  clock.advance(5min);
  ASSERT_TRUE(end_session(*db, session.id));
  // The second call came at 09:35 and succeeded, but the time of the first, 09:30, must stand.
  EXPECT_EQ(list_sessions(*db, 1).value().front().ended_at, "2024-05-01T09:30:00.250Z");
}

TEST_F(History, DeletingASessionTakesItsMessagesAndDetachesItsUsageButNotItsTransmissions) {
  const Session doomed = new_session();
  const Session kept = new_session();
  store(message(doomed.id, Role::User, "bye"));
  store(message(kept.id, Role::User, "stay"));
  // The five tokens mark this row, so the raw query below can recognise it once its session id is
  // gone.
  ASSERT_TRUE(insert_usage(*db, {.session_id = doomed.id, .provider = "Groq", .model = "m", .total_tokens = 5}));
  ASSERT_TRUE(insert_transmission(*db, {.session_id = doomed.id, .provider = "Groq", .model = "m"}));

  ASSERT_TRUE(delete_session(*db, doomed.id));

  EXPECT_TRUE(session_messages(*db, doomed.id).value().empty());
  EXPECT_EQ(session_messages(*db, kept.id).value().size(), 1u);
  // A usage summary does not show session ids, so the detached row is looked up directly. The
  // condition on both columns fails if the row was deleted as well as if it still points at the
  // session.
  RawDb raw(path());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM usage WHERE session_id IS NULL AND total_tokens = 5"), 1);
  // A transmission keeps the id of a deleted session, so code that reads this field must expect an
  // id with no session behind it.
  EXPECT_EQ(query_transmissions(*db, 10).value().front().session_id, doomed.id);
  EXPECT_EQ(list_sessions(*db, 10).value().size(), 1u);
}

TEST_F(History, MessagesComeBackInTimeOrderWithEqualTimesInInsertionOrder) {
  const Session session = new_session();
  auto later = message(session.id, Role::Assistant, "later");
  later.created_at = "2024-05-01T09:31:00.000Z";
  auto first = message(session.id, Role::User, "first");
  auto second = message(session.id, Role::User, "second");  // the same created_at as `first`
  // The message with the latest time is inserted first, so insertion order alone would give a
  // wrong list. The other two share one time, so time alone would not settle their order.
  store(later);
  store(first);
  store(second);

  EXPECT_EQ(ids_of(session_messages(*db, session.id).value()),
            (std::vector<std::string>{first.id, second.id, later.id}));
  // Recent messages come newest first, and this is the exact reverse of the listing above, ties
  // included. A limit of 2 therefore keeps the newest two, not the first two.
  EXPECT_EQ(ids_of(recent_messages(*db, session.id, 40).value()),
            (std::vector<std::string>{later.id, second.id, first.id}));
  EXPECT_EQ(ids_of(recent_messages(*db, session.id, 2).value()), (std::vector<std::string>{later.id, second.id}));
  EXPECT_EQ(list_sessions(*db, 1).value().front().message_count, 3);
}

TEST_F(History, AStoredMessageReadsBackAsItWasWritten) {
  const Session session = new_session();
  // Quotes and a line break would expose content pasted into SQL text or altered on the way in or
  // out.
  StoredMessage answer = message(session.id, Role::Assistant, "It's \"fine\".\nReally.");
  answer.provider = "Groq";
  answer.model = "openai/gpt-oss-120b";
  answer.latency_ms = 1234;
  answer.stop_reason = "stop";
  store(answer);
  EXPECT_EQ(session_messages(*db, session.id).value(), std::vector<StoredMessage>{answer});
}

// Storing a very large answer costs about one more copy of it (the row SQLite builds), not one per layer.
TEST_F(History, AVeryLargeAnswerIsStoredWithoutCopiesOfItsOwn) {
  const Session session = new_session();
  // 20 MiB, that is 20,971,520 bytes, large enough for one extra copy of the content to outweigh
  // the other memory used.
  constexpr std::size_t size = std::size_t{20} << 20;
  const StoredMessage answer = message(session.id, Role::Assistant, std::string(size, 'a'));
  std::size_t peak = 0;
  {
    // The answer is built before this object and read back after it is gone, so `store` is the one
    // call made while it measures.
    tavik::testing::HeapPeak heap;
    store(answer);
    peak = heap.above_start();
  }
  // The bound is 30 MiB: one further copy of 20 leaves 10 to spare, while two copies would need 40
  // and fail.
  EXPECT_LT(peak, size + size / 2) << "peak " << (peak >> 20) << " MiB";
  const auto stored = session_messages(*db, session.id).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().content.size(), size);
}

// Listings go through a connection of their own: they run while a write holds the writing connection, and see
// what was committed before, not what the write has not committed yet.
TEST_F(History, ListingsRunWhileAWriteHoldsTheWritingConnection) {
  const Session committed = new_session();
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task, so if the listing needed the writing connection, destroying the future while
  // `writer` is held would hang the test.
  std::future<Result<std::vector<Session>>> listing;
  bool answered = false;
  {
    auto writer = db->lock();
    ASSERT_TRUE(writer);
    // The transaction stays open, so the row `pending` exists for this connection alone; the
    // single session expected below shows that the listing did not see it.
    ASSERT_TRUE(writer->exec("BEGIN; INSERT INTO sessions VALUES ('pending', NULL, 'general', 'x', 'x', NULL);"));
    listing = std::async(std::launch::async, [&] { return list_sessions(*db, 10); });
    // The outcome is noted and not asserted here, so that the rollback and the release of the
    // connection follow in either case. Thirty seconds bounds the wait if the listing is blocked.
    answered = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    writer->roll_back_quietly();
  }
  // The writing connection is free again by now. Should this fail and return, a blocked listing
  // can finish and the future's destructor does not wait for ever.
  ASSERT_TRUE(answered) << "the listing waited for the writing connection";
  const auto sessions = listing.get();
  ASSERT_TRUE(sessions) << sessions.error().debug();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, committed.id);
}

TEST_F(History, TheReadingConnectionRefusesToWrite) {
  auto reader = db->read();
  ASSERT_TRUE(reader);
  // The table is empty, so the refusal comes from the connection itself and not from a row or a
  // constraint. The text is SQLite's own for a write on a read-only connection.
  EXPECT_EQ(database_failure(reader->exec("DELETE FROM sessions")), "attempt to write a readonly database");
}

TEST_F(History, UnknownRoleAndModeTextsReadAsUserAndGeneral) {
  // The session starts as Coding so that General, read at the end, can have come only from the
  // unknown text.
  const Session session = new_session(Mode::Coding);
  {
    RawDb raw(path());
    // The setting holds for this connection alone, so the two statements that follow must use the
    // same `raw`. Otherwise the constraints on role and mode could reject them.
    raw.exec("PRAGMA ignore_check_constraints = 1");
    raw.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('odd', '" + session.id +
             "', 'moderator', 'x', '2024-05-01T09:30:00.250Z')");
    raw.exec("UPDATE sessions SET mode = 'legacy' WHERE id = '" + session.id + "'");
  }
  EXPECT_EQ(session_messages(*db, session.id).value().front().role, Role::User);
  EXPECT_EQ(list_sessions(*db, 1).value().front().mode, Mode::General);
}

TEST(HistoryPrompt, DropsSystemRowsAndKeepsRoleAndContentOfTheRest) {
  struct Case {
    Role role;
    // None means that the row gives no prompt message. Comparing whole optionals checks both
    // dropping and converting with one expectation.
    std::optional<ChatMessage> prompt;
  };
  const std::vector<Case> cases = {
      {Role::System, std::nullopt},
      {Role::User, ChatMessage{Role::User, "text"}},
      {Role::Assistant, ChatMessage{Role::Assistant, "text"}},
  };
  for (const auto& c : cases) {
    StoredMessage stored;
    stored.role = c.role;
    stored.content = "text";
    EXPECT_EQ(history_message_for_prompt(stored), c.prompt) << role_wire_name(c.role);
  }
}

TEST_F(History, UsageSummaryCountsRowsAndSumsTokensSinceATime) {
  // Times are compared as text, and "0000" sorts before every formatted timestamp, so it means the
  // whole history. With no rows the sums must come out as zero, not as null.
  EXPECT_EQ(usage_summary(*db, "0000").value(), UsageSummary{});

  ASSERT_TRUE(insert_usage(*db, {.provider = "Groq", .model = "m", .prompt_tokens = 1, .total_tokens = 1}));
  clock.advance(1h);
  // Taken at the very instant of the two rows that follow, which makes the start of the period
  // inclusive: both must be counted.
  const std::string since = now();
  ASSERT_TRUE(insert_usage(*db, {.provider = "Groq",
                                 .model = "m",
                                 .prompt_tokens = 10,
                                 .completion_tokens = 20,
                                 .total_tokens = 30,
                                 .latency_ms = 5}));
  // A row without token counts still counts as a request and adds nothing to the sums: 2 requests
  // here, and 1 + 10 = 11 prompt tokens over all three rows.
  ASSERT_TRUE(insert_usage(*db, {.provider = "Mock", .model = "mock"}));

  EXPECT_EQ(usage_summary(*db, since).value(), (UsageSummary{2, 10, 20, 30}));
  EXPECT_EQ(usage_summary(*db, "0000").value(), (UsageSummary{3, 11, 20, 31}));
}

// Rows on both sides of midnight, on days with and without rows, some without token counts; then a row removed
// by hand. Every period agrees with a plain count over the rows themselves.
TEST_F(History, UsageSummaryOverPeriodsStartingOnAnyDayAgreesWithTheRows) {
  using std::chrono::May;
  // Gives an instant in May 2024 as a day and the time since its midnight in UTC, so neighbouring
  // rows can sit a millisecond apart across two days.
  const auto may = [](unsigned day, std::chrono::milliseconds time) {
    return TimePoint(std::chrono::sys_days{std::chrono::year{2024} / May / day} + time);
  };
  struct Row {
    TimePoint created_at;
    std::optional<std::uint32_t> prompt, completion, total;
  };
  // Each count has its own decimal place, so a wrong sum shows which row was missed or counted
  // twice: the prompts 1, 10, 100 and 1000 add up to 1111. The third of May has no rows.
  const std::vector<Row> rows{
      {may(1, 9h + 30min + 250ms), 1, 2, 3},  {may(1, 23h + 59min + 59s + 999ms), 10, std::nullopt, std::nullopt},
      {may(2, 0ms), 100, 200, 300},           {may(2, 12h), std::nullopt, std::nullopt, std::nullopt},
      {may(4, 8h), 1000, std::nullopt, 1000},
  };
  for (const Row& row : rows) {
    clock.set(row.created_at);
    ASSERT_TRUE(insert_usage(*db, {.provider = "Groq",
                                   .model = "m",
                                   .prompt_tokens = row.prompt,
                                   .completion_tokens = row.completion,
                                   .total_tokens = row.total}));
  }
  // The starts fall on a row, a millisecond after one, on the last millisecond of a day, on
  // midnight and just past it, on the empty day and after the last row. An error at the seam
  // between a partial first day and the whole days after it would show in one of them.
  const std::vector<std::string> periods{
      "0000",
      "2024-05-01T09:30:00.250Z",
      "2024-05-01T09:30:00.251Z",
      "2024-05-01T23:59:59.999Z",
      "2024-05-02T00:00:00.000Z",
      "2024-05-02T00:00:00.001Z",
      "2024-05-03T00:00:00.000Z",
      "2024-05-04T08:00:00.000Z",
      "2024-05-05T00:00:00.000Z",
  };
  // Joins the four totals into one text on both sides, so a mismatch prints them together. The
  // query needs coalesce because a sum over no values is null, and joining null to text gives
  // null; the period from the fifth of May has no rows at all.
  const auto check_every_period = [&] {
    RawDb raw(path());
    for (const std::string& since : periods) {
      SCOPED_TRACE(since);
      const UsageSummary summary = usage_summary(*db, since).value();
      EXPECT_EQ(fmt::format("{} {} {} {}", summary.requests, summary.prompt_tokens, summary.completion_tokens,
                            summary.total_tokens),
                raw.text("SELECT count(*) || ' ' || coalesce(sum(prompt_tokens), 0) || ' ' || "
                         "coalesce(sum(completion_tokens), 0) || ' ' || coalesce(sum(total_tokens), 0) "
                         "FROM usage WHERE created_at >= '" +
                         since + "'"));
    }
  };
  check_every_period();
  // Fixed numbers guard against both computations being wrong in the same way.
  EXPECT_EQ(usage_summary(*db, "0000").value(), (UsageSummary{5, 1111, 202, 1303}));

  // The temporary connection closes at the end of this statement. The row takes 100, 200 and 300
  // with it, so the totals fall from 1111, 202 and 1303 to 1011, 2 and 1003.
  RawDb(path()).exec("DELETE FROM usage WHERE created_at = '2024-05-02T00:00:00.000Z'");
  check_every_period();
  EXPECT_EQ(usage_summary(*db, "0000").value(), (UsageSummary{4, 1011, 2, 1003}));

  // The day sums follow rows as they come and go; a row's counts and time never change.
  auto connection = db->lock();
  ASSERT_TRUE(connection);
  EXPECT_EQ(database_failure(connection->exec("UPDATE usage SET total_tokens = 7")),
            "the counts and time of a usage row are not changed");
  EXPECT_EQ(database_failure(connection->exec("UPDATE usage SET created_at = '2030-01-01T00:00:00.000Z'")),
            "the counts and time of a usage row are not changed");
  // These columns do not enter the sums and must stay changeable: deleting a session sets
  // `session_id` to null on its usage rows.
  EXPECT_TRUE(connection->exec("UPDATE usage SET session_id = NULL, model = 'other'"));
}

// How SQLite runs the queries that would otherwise read every usage row: the totals read whole days from their
// own table and only the first day's rows through the time index; a session's deletion finds its usage rows
// (to detach them) through the session index.
TEST_F(History, UsageQueriesAtScaleUseTheirIndexes) {
  auto connection = db->lock();
  ASSERT_TRUE(connection);
  // Returns the steps of a query plan as text, taken from column 3, which holds the description. A
  // statement that cannot be prepared is recorded as a failure and gives an empty list, which the
  // checks below do not accept.
  const auto plan = [&](std::string_view sql, std::string_view parameter) {
    std::vector<std::string> steps;
    auto explained = connection->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(explained) << sql;
    if (!explained) return steps;
    explained->bind_text(1, parameter);
    while (explained->step().value_or(false)) steps.push_back(explained->text(3).value_or("?"));
    return steps;
  };
  for (const std::string_view since : {"0000", "2024-05-01T09:30:00.250Z"}) {
    const auto steps = plan(usage_summary_sql(), since);
    // Other steps are allowed, but these two must be there. SQLite prints `>` for `>=` as well, so
    // the text does not contradict a start that is inclusive.
    EXPECT_THAT(steps, ::testing::IsSupersetOf({"SEARCH usage_daily USING PRIMARY KEY (day>?)",
                                                "SEARCH usage USING INDEX idx_usage_created (created_at>? AND "
                                                "created_at<?)"}));
    // The piece also matches the start of `SCAN usage_daily`, so reading either table from end to
    // end fails the test.
    EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::HasSubstr("SCAN usage")))) << since;
  }
  // The foreign key's SET NULL looks the rows up as this query does.
  EXPECT_THAT(plan("SELECT 1 FROM usage WHERE session_id = ?1", "s"),
              ::testing::ElementsAre(::testing::HasSubstr("USING COVERING INDEX idx_usage_session (session_id=?)")));
}

TEST_F(History, TransmissionsListNewestFirstWithTheirContextSources) {
  // The clock stands still, so all three rows have the same time and newest first has to come from
  // the order of insertion: preview 2, then preview 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(insert_transmission(*db, {.session_id = std::nullopt,
                                          .provider = "Groq",
                                          .model = "m",
                                          .destination = "https://api.groq.com/openai/v1/chat/completions",
                                          .payload_preview = "preview " + std::to_string(i),
                                          .context_sources = {"screen", "transcript"},
                                          .bytes_sent = 100 + i}));
  }
  auto records = query_transmissions(*db, 2);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].payload_preview, "preview 2");
  EXPECT_EQ((*records)[1].payload_preview, "preview 1");
  EXPECT_EQ((*records)[0].context_sources, (std::vector<std::string>{"screen", "transcript"}));
  EXPECT_EQ((*records)[0].bytes_sent, 102);
  EXPECT_EQ((*records)[0].created_at, "2024-05-01T09:30:00.250Z");
  // A limit of zero means no rows, not no limit.
  EXPECT_EQ(query_transmissions(*db, 0).value().size(), 0u);
}

TEST_F(History, AContextSourcesTextThatIsNotAListOfStringsReadsAsEmpty) {
  ASSERT_TRUE(insert_transmission(*db, {.provider = "Groq", .model = "m", .context_sources = {"screen"}}));
  // Text that is not JSON, an object, a list with a number in it and a bare string. In the third,
  // the valid "screen" is lost too: one wrong element empties the whole list.
  for (const std::string stored : {"not json", "{\"a\":1}", "[\"screen\", 2]", "\"screen\""}) {
    RawDb(path()).exec("UPDATE transmission_log SET context_sources = '" + stored + "'");
    auto records = query_transmissions(*db, 10);
    ASSERT_TRUE(records) << stored;
    ASSERT_EQ(records->size(), 1u) << stored;
    EXPECT_TRUE(records->front().context_sources.empty()) << stored;
  }
}

TEST_F(History, PruningDeletesOnlyRowsOlderThanTheRetention) {
  // The record carries no time of its own; the database stamps it from its clock, so the clock is
  // set to the wanted instant before each insert.
  const auto insert_at = [&](TimePoint at, const std::string& preview) {
    clock.set(at);
    ASSERT_TRUE(insert_transmission(*db, {.provider = "Groq", .model = "m", .payload_preview = preview}));
  };
  const TimePoint start = testing::reference_time();
  const auto fourteen_days = std::chrono::days(14);
  // Fourteen days before the start is 2024-04-17T09:30:00.250Z. The row stamped .249 must go and
  // the one stamped .250 must stay, so the comparison with the cut-off is strict.
  insert_at(start - fourteen_days - 1ms, "older");
  insert_at(start - fourteen_days, "at the boundary");
  insert_at(start - 1ms, "a moment ago");

  // The age is measured from the database's clock, which the last insert left a millisecond early;
  // without this line the cut-off would be a millisecond early too, and the oldest row would stay.
  clock.set(start);
  ASSERT_TRUE(prune_transmissions(*db, 14));
  std::vector<std::string> kept;
  const auto records = query_transmissions(*db, 10).value();
  for (const auto& record : records) kept.push_back(record.payload_preview);
  EXPECT_EQ(kept, (std::vector<std::string>{"a moment ago", "at the boundary"}));

  // With a retention of zero the cut-off is the present instant, and both remaining rows lie
  // before it, one of them by a single millisecond.
  ASSERT_TRUE(prune_transmissions(*db, 0));
  EXPECT_TRUE(query_transmissions(*db, 10).value().empty());
}

TEST_F(History, ClearingTransmissionsLeavesUsageAlone) {
  ASSERT_TRUE(insert_usage(*db, {.provider = "Groq", .model = "m", .total_tokens = 7}));
  ASSERT_TRUE(insert_transmission(*db, {.provider = "Groq", .model = "m"}));
  ASSERT_TRUE(clear_transmissions(*db));
  EXPECT_TRUE(query_transmissions(*db, 10).value().empty());
  EXPECT_EQ(usage_summary(*db, "0000").value().total_tokens, 7);
}

TEST_F(History, JsonFormsHaveTheirMembersInOrderWithNullForAbsentValues) {
  Session session{.id = "s1",
                  .title = std::nullopt,
                  .mode = Mode::Coding,
                  .started_at = "2024-05-01T09:30:00.250Z",
                  .last_active_at = "2024-05-01T09:31:00.000Z",
                  .ended_at = std::nullopt,
                  .message_count = 2};
  // The ordered type keeps members as they were inserted, where the plain one would sort them by
  // name; the comparison of the whole text therefore fixes order, spelling and the null members.
  EXPECT_EQ(nlohmann::ordered_json(session).dump(),
            R"({"id":"s1","title":null,"mode":"coding","startedAt":"2024-05-01T09:30:00.250Z",)"
            R"("lastActiveAt":"2024-05-01T09:31:00.000Z","endedAt":null,"messageCount":2})");
  session.title = "Plan";
  session.ended_at = "2024-05-01T10:00:00.000Z";
  EXPECT_EQ(nlohmann::ordered_json(session)["title"], "Plan");
  EXPECT_EQ(nlohmann::ordered_json(session)["endedAt"], "2024-05-01T10:00:00.000Z");

  StoredMessage stored{.id = "m1",
                       .session_id = "s1",
                       .role = Role::Assistant,
                       .content = "hi",
                       .created_at = "2024-05-01T09:30:00.250Z",
                       .provider = "Groq",
                       .model = std::nullopt,
                       .latency_ms = 12,
                       .stop_reason = std::nullopt};
  EXPECT_EQ(nlohmann::ordered_json(stored).dump(),
            R"({"id":"m1","sessionId":"s1","role":"assistant","content":"hi","createdAt":"2024-05-01T09:30:00.250Z",)"
            R"("provider":"Groq","model":null,"latencyMs":12,"stopReason":null})");

  const TransmissionRecord record{.id = 3,
                                  .session_id = std::nullopt,
                                  .provider = "xAI",
                                  .model = "grok",
                                  .destination = "https://api.x.ai/v1/chat/completions",
                                  .context_sources = {},
                                  .payload_preview = "User: hi",
                                  .bytes_sent = 42,
                                  .created_at = "2024-05-01T09:30:00.250Z"};
  // An empty list of sources is written as `[]`, unlike the absent session id, which is null.
  EXPECT_EQ(nlohmann::ordered_json(record).dump(),
            R"({"id":3,"sessionId":null,"provider":"xAI","model":"grok",)"
            R"("destination":"https://api.x.ai/v1/chat/completions","contextSources":[],)"
            R"("payloadPreview":"User: hi","bytesSent":42,"createdAt":"2024-05-01T09:30:00.250Z"})");
}

// The setting belongs to a connection, so it is read through the database's writing connection; a
// RawDb would report its own. Failure gives -1, which SQLite does not use as a value of this
// setting.
std::int64_t secure_delete_setting(Db& db) {
  auto connection = db.lock();
  if (!connection) return -1;
  auto statement = connection->prepare("PRAGMA secure_delete");
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->integer(0).value_or(-1);
}

TEST_F(History, ClearAllHistoryEmptiesEveryHistoryTableAndLeavesNoTraceOnDisk) {
  const std::string marker = "MARKER-4c1d-unforgettable-secret-text";
  for (int i = 0; i < 50; ++i) {
    const Session session = new_session();
    // Fifty messages of more than 500 bytes each put the marker in many places of the file, so
    // remains in any of them can be found.
    store(message(session.id, Role::User, marker + std::to_string(i) + std::string(500, 'x')));
  }
  ASSERT_TRUE(insert_usage(*db, {.provider = "Groq", .model = "m"}));
  ASSERT_TRUE(insert_transmission(*db, {.provider = "Groq", .model = "m", .payload_preview = marker}));
  // A row outside the history, which the clearing must leave in place.
  RawDb(path()).exec("INSERT INTO settings VALUES ('app', '{}', 'now')");

  const std::int64_t secure_delete_before = secure_delete_setting(*db);
  auto cleared = clear_all_history(*db);
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_EQ(cleared->tidy_up_failure, std::nullopt);

  EXPECT_TRUE(list_sessions(*db, 100).value().empty());
  EXPECT_TRUE(query_transmissions(*db, 100).value().empty());
  EXPECT_EQ(usage_summary(*db, "0000").value(), UsageSummary{});
  RawDb raw(path());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'app'"), "{}");
  EXPECT_EQ(secure_delete_setting(*db), secure_delete_before) << "secure deletion is only for the clearing";

  // Deleted text could live on in the write-ahead log even when the main file no longer holds it,
  // so the log has to be empty. The file still exists because `db` is open, and asking for its
  // size would throw if it did not.
  EXPECT_EQ(std::filesystem::file_size(dir / "tavik.db-wal"), 0u);
  // The raw bytes are searched because a deleted row is out of reach of queries while its content
  // may remain in free space.
  EXPECT_EQ(testing::read_file(path()).find(marker), std::string::npos);
}

// A reader still inside its transaction keeps the log from being cut: the rows are gone all the same, and the
// answer says so apart from a deletion that never happened. The next deletion finishes what this one could not.
TEST_F(History, ClearAllHistoryTellsALogItCouldNotTruncateApartFromADeletionThatFailed) {
  const std::string marker = "MARKER-77e0-left-in-the-log";
  const Session session = new_session();
  store(message(session.id, Role::User, marker + std::string(2000, 'x')));
  const std::int64_t secure_delete_before = secure_delete_setting(*db);
  {
    RawDb reader(path());
    reader.exec("BEGIN");
    // This read is what pins the log: a plain BEGIN takes no snapshot until the first statement
    // that reads. Without it the log could be truncated and the case would not arise.
    EXPECT_EQ(reader.integer("SELECT count(*) FROM messages"), 1);

    auto cleared = clear_all_history(*db);
    ASSERT_TRUE(cleared) << cleared.error().debug();
    // The call succeeds because the deletion was committed; the failed truncation travels inside
    // the answer. Callers that care about traces on disk must look at this field too.
    EXPECT_EQ(cleared->tidy_up_failure,
              TavikError::database("the write-ahead log could not be truncated (database is busy)"));
    EXPECT_TRUE(list_sessions(*db, 10).value().empty());
    EXPECT_GT(std::filesystem::file_size(dir / "tavik.db-wal"), 0u);
    EXPECT_EQ(secure_delete_setting(*db), secure_delete_before) << "secure deletion is only for the clearing";
    // Ends the reader's snapshot, which would otherwise block the second clearing in the same way.
    reader.exec("COMMIT");
  }

  // No sessions are left to delete, yet the call must still truncate the log the first one left
  // behind.
  auto again = clear_all_history(*db);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->tidy_up_failure, std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(dir / "tavik.db-wal"), 0u);
  EXPECT_EQ(testing::read_file(dir / "tavik.db-wal").find(marker), std::string::npos);
  EXPECT_EQ(testing::read_file(path()).find(marker), std::string::npos);
}

TEST_F(History, ClearAllHistoryRollsBackWhenAnyDeletionFails) {
  const Session session = new_session();
  store(message(session.id, Role::User, "keep me"));
  // The trigger below fires once for each deleted row, so without a usage row nothing would fail.
  ASSERT_TRUE(insert_usage(*db, {.provider = "Groq", .model = "m"}));
  // ABORT undoes the failing statement but leaves the transaction open with its earlier changes.
  // The session and message survive an earlier deletion only if the clearing rolls back itself.
  RawDb(path()).exec("CREATE TRIGGER refuse BEFORE DELETE ON usage BEGIN SELECT RAISE(ABORT, 'usage is locked'); END");

  EXPECT_EQ(database_failure(clear_all_history(*db)), "usage is locked");

  // Nothing went, and the connection is usable outside any transaction: another connection sees new writes.
  EXPECT_EQ(session_messages(*db, session.id).value().size(), 1u);
  const Session after = new_session();
  // The kept session and the new one make two. A transaction left open would hide the new one from
  // this connection.
  EXPECT_EQ(RawDb(path()).integer("SELECT count(*) FROM sessions"), 2);
  EXPECT_TRUE(end_session(*db, after.id));
}

}  // namespace
}  // namespace tavik::db
