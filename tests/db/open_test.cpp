/*
 * Opens database files in different states (missing, old, newer, damaged, unwritable) and checks
 * both the result returned and what is left on disk. A test arranges its file in a temporary
 * directory, calls `Db::open`, and then looks at the file through a separate `RawDb` connection or
 * through the history functions. Cases that depend on file permissions or a size limit run in a
 * forked child, which sends its answer back through a pipe, so the test process keeps its own user
 * and limits. The last tests turn to the guard returned by `lock()`: what an exception, several
 * threads or an unfinished transaction does to later operations. Error texts are compared in full,
 * so rewording a message means changing it here too.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/history.hpp"
#include "db/migrate.hpp"
#include "db/db_test_support.hpp"

namespace tavik::db {
namespace {

using testing::database_failure;
using testing::RawDb;
using testing::TempDir;

TEST(OpenDb, CreatesMissingDirectoriesAndMigratesANewFileToTheNewestVersion) {
  TempDir dir;
  const auto path = dir / "data/app.tavik.desktop/tavik.db";
  testing::LogCapture log;
  auto db = Db::open(path);
  // Taken before the assertion, so that the captured text covers the open alone and is complete
  // even if opening failed.
  const std::string lines = log.take();
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(testing::occurrences(lines, "db.migration.applied"), 2u) << lines;
  EXPECT_EQ(testing::occurrences(lines, "tavik_lib::db: db.migration.applied version=1 name=initial_schema\n"), 1u)
      << lines;
  EXPECT_EQ(
      testing::occurrences(lines, "tavik_lib::db: db.migration.applied version=2 name=usage_by_session_and_day\n"), 1u)
      << lines;

  RawDb raw(path);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
  EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                     "name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "messages,sessions,settings,transmission_log,usage,usage_daily");
  // The `idx_` prefix leaves out the indexes SQLite makes by itself for keys, which are named
  // `sqlite_autoindex_...`.
  EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                     "name LIKE 'idx_%' ORDER BY name)"),
            "idx_messages_session,idx_sessions_last_active,idx_transmission_created,idx_usage_created,"
            "idx_usage_session");
  // Six is the number of tables named above, so a new table that is not declared STRICT fails here
  // even after its name is added to that list.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND strict = 1"), 6);
  // WAL mode is recorded in the file itself, which is why a connection other than the one that set
  // it can see it.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

// A file written by the first schema, with a history in it, as an earlier release left it.
TEST(OpenDb, AFileOfTheFirstSchemaIsUpgradedInPlaceAndKeepsEveryRow) {
  TempDir dir;
  const auto path = dir / "tavik.db";
  {
    RawDb raw(path);
    raw.exec(std::string(migrations().front().sql));
    // The version is set by hand because only the SQL of the first migration was run, not
    // `migrate`. The usage rows are chosen for their edges: missing token counts, no session, the
    // last millisecond of a day and the exact start of another.
    raw.exec(R"sql(PRAGMA user_version = 1;
        INSERT INTO settings VALUES ('app', '{"version":1}', '2024-05-01T09:30:00.250Z');
        INSERT INTO sessions VALUES ('s1', 'First', 'coding', '2024-05-01T09:30:00.250Z',
                                     '2024-05-02T10:00:00.000Z', NULL);
        INSERT INTO sessions VALUES ('s2', NULL, 'general', '2024-05-03T08:00:00.000Z',
                                     '2024-05-03T08:05:00.000Z', '2024-05-03T09:00:00.000Z');
        INSERT INTO messages VALUES ('m1', 's1', 'user', 'hello', '2024-05-01T09:30:01.000Z', NULL, NULL, NULL, NULL);
        INSERT INTO messages VALUES ('m2', 's1', 'assistant', 'hi', '2024-05-01T09:30:02.000Z', 'Groq', 'm', 900,
                                     'stop');
        INSERT INTO messages VALUES ('m3', 's2', 'user', 'again', '2024-05-03T08:00:01.000Z', NULL, NULL, NULL, NULL);
        INSERT INTO usage (session_id, message_id, provider, model, prompt_tokens, completion_tokens, total_tokens,
                           latency_ms, created_at)
            VALUES ('s1', 'm2', 'Groq', 'm', 10, 20, 30, 900, '2024-05-01T09:30:02.000Z'),
                   ('s1', NULL, 'Groq', 'm', 1, NULL, 1, NULL, '2024-05-01T23:59:59.999Z'),
                   ('s2', NULL, 'Mock', 'mock', NULL, NULL, NULL, NULL, '2024-05-03T08:00:02.000Z'),
                   (NULL, NULL, 'Groq', 'm', 100, 200, 300, 5, '2024-05-04T00:00:00.000Z');
        INSERT INTO transmission_log (session_id, provider, model, destination, context_sources, payload_preview,
                                      bytes_sent, created_at)
            VALUES ('s1', 'Groq', 'm', 'api.groq.com', '["question"]', 'hello', 5, '2024-05-01T09:30:01.500Z');)sql");
  }
  // Gathers the tables into one string, so that a single comparison covers them before and after
  // the upgrade. In the messages and usage parts `coalesce` matters: joining a NULL makes the
  // whole row's text NULL, and `group_concat` skips NULLs, so the row would drop out of the
  // comparison unnoticed.
  const std::string every_row =
      "SELECT (SELECT group_concat(key || value, ';') FROM settings) || '|' ||"
      "       (SELECT group_concat(id || coalesce(title, '-') || ended_at IS NULL, ';') FROM sessions) || '|' ||"
      "       (SELECT group_concat(id || content || coalesce(stop_reason, '-'), ';') FROM messages) || '|' ||"
      "       (SELECT group_concat(id || coalesce(session_id, '-') || coalesce(total_tokens, '-') || created_at, ';')"
      "          FROM usage) || '|' ||"
      "       (SELECT group_concat(id || payload_preview, ';') FROM transmission_log)";
  const std::string before = RawDb(path).text(every_row);

  auto db = Db::open(path);
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(RawDb(path).integer("PRAGMA user_version"), 2);
  EXPECT_EQ(RawDb(path).text(every_row), before);
  // The totals of the rows that were there before the upgrade, over every period, and of one added after it.
  EXPECT_EQ(usage_summary(**db, "0000").value(), (UsageSummary{4, 111, 220, 331}));
  // "0000" sorts before every timestamp, so the call above sums all four rows: 10+1+100 prompt,
  // 20+200 completion and 30+1+300 total tokens, with NULL counting as nothing. This start falls
  // in the middle of May 1 and must drop the 09:30 row but keep the one at 23:59:59.999, giving 3
  // rows and 101, 200, 301. A total for the whole day could not give that answer.
  EXPECT_EQ(usage_summary(**db, "2024-05-01T12:00:00.000Z").value(), (UsageSummary{3, 101, 200, 301}));
  EXPECT_EQ(usage_summary(**db, "2024-05-03T00:00:00.000Z").value(), (UsageSummary{2, 100, 200, 300}));
  ASSERT_TRUE(insert_usage(**db, {.provider = "Groq", .model = "m", .prompt_tokens = 2, .total_tokens = 2}));
  EXPECT_EQ(usage_summary(**db, "0000").value(), (UsageSummary{5, 113, 220, 333}));
  // Deleting a session still takes its messages and keeps its usage rows, detached.
  ASSERT_TRUE(delete_session(**db, "s1"));
  // Of the three messages only `m3`, in `s2`, remains. Four usage rows have no session: the one
  // stored that way, the one inserted after the upgrade, and the two that belonged to `s1`. The
  // `s2` row keeps its session, and the summary still counts all five.
  RawDb raw(path);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM usage WHERE session_id IS NULL"), 4);
  EXPECT_EQ(usage_summary(**db, "0000").value(), (UsageSummary{5, 113, 220, 333}));
}

// Both settings belong to a connection and are not stored in the file, so they have to be read
// through the program's own locked connection; a `RawDb` would report its own values. For
// `synchronous`, 1 means NORMAL.
TEST(OpenDb, SetsDurabilityAndForeignKeysOnItsConnection) {
  TempDir dir;
  auto db = Db::open(dir / "tavik.db");
  ASSERT_TRUE(db) << db.error().debug();
  auto connection = (*db)->lock();
  ASSERT_TRUE(connection);
  for (const auto& [pragma, expected] : {std::pair{"PRAGMA synchronous", 1}, std::pair{"PRAGMA foreign_keys", 1}}) {
    auto statement = connection->prepare(pragma);
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step().value_or(false)) << pragma;
    EXPECT_EQ(statement->integer(0).value_or(-1), expected) << pragma;
  }
}

// SQLite answers the request for WAL with the mode actually in force, here `memory`, instead of an
// error. Creating a session at the end shows that the handle is still usable.
TEST(OpenDb, AJournalModeThatDoesNotTakeIsAWarningNotAFailure) {
  testing::LogCapture log;
  auto db = Db::open(":memory:");  // an in-memory database keeps its own journal mode
  const std::string lines = log.take();
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(testing::occurrences(lines, " WARN tavik_lib::db: db.journal_mode.not_wal journal_mode=memory\n"), 1u)
      << lines;
  EXPECT_TRUE(create_session(**db, Mode::General));
}

TEST(OpenDb, ReopeningAMigratedFileKeepsItsDataAndRunsNoMigration) {
  TempDir dir;
  const auto path = dir / "tavik.db";
  std::string id;
  {
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().debug();
    auto session = create_session(**db, Mode::Coding);
    ASSERT_TRUE(session);
    id = session->id;
  }
  // Capturing starts only after the first open, whose migrations are logged. Empty output
  // therefore means that the second open neither migrated nor warned.
  testing::LogCapture log;
  auto db = Db::open(path);
  EXPECT_EQ(log.take(), "");
  ASSERT_TRUE(db) << db.error().debug();
  auto sessions = list_sessions(**db, 10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, id);
  EXPECT_EQ(RawDb(path).integer("PRAGMA user_version"), 2);
}

// The cases are the version just past the newest, one far past it, and a negative one. SQLite
// keeps `user_version` as a signed 32-bit number, but the message reports it unsigned, so -1
// appears as 4294967295 and is refused as too new.
TEST(OpenDb, RefusesANewerSchemaAndLeavesTheFileUntouched) {
  struct Case {
    std::string stored;
    std::string reported;
  };
  const std::vector<Case> cases = {{"3", "3"}, {"7", "7"}, {"-1", "4294967295"}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "tavik.db";
    {
      RawDb raw(path);
      raw.exec("CREATE TABLE later (x TEXT); INSERT INTO later VALUES ('kept'); PRAGMA user_version = " + c.stored);
    }
    // Switching to WAL would change the file's header, so identical bytes show that the version
    // was refused before the journal mode was touched.
    const std::string before = testing::read_file(path);

    auto db = Db::open(path);
    EXPECT_EQ(database_failure(db), "database schema is version " + c.reported +
                                        ", but this build of Tavik only understands version 2. Update Tavik, or "
                                        "start from a fresh database.")
        << c.stored;
    EXPECT_EQ(testing::read_file(path), before) << c.stored;
    EXPECT_FALSE(std::filesystem::exists(dir / "tavik.db-wal")) << c.stored;
  }
}

TEST(OpenDb, AFailedMigrationLeavesTheFileAtVersionZero) {
  TempDir dir;
  const auto path = dir / "tavik.db";
  // A new SQLite file has version 0, so the first migration runs and meets a `sessions` table that
  // is already there.
  RawDb(path).exec("CREATE TABLE sessions (id TEXT)");

  auto db = Db::open(path);
  EXPECT_EQ(database_failure(db), "migration 1 (initial_schema) failed: table sessions already exists");

  RawDb raw(path);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
  // The tables the batch created before it failed went with the rollback.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name = 'settings'"), 0);
}

// With the built-in list ending at version 2, the additions are 3, 4 and 5. Version 3 must stay
// applied, 4 must be undone as a whole, including the table `third` created before its bad
// statement, and 5 must not be tried. Each migration thus commits on its own, and a failure stops
// the run at the last good version.
TEST(Migrate, AppliesOnlyTheMigrationsNewerThanTheFile) {
  TempDir dir;
  auto db = Db::open(dir / "tavik.db");
  ASSERT_TRUE(db);
  std::vector<Migration> list(migrations().begin(), migrations().end());
  const std::uint32_t newest = list.back().version;
  list.push_back({newest + 1, "second", "CREATE TABLE second (x TEXT) STRICT;"});
  list.push_back({newest + 2, "broken", "CREATE TABLE third (x TEXT) STRICT; NOT SQL;"});
  list.push_back({newest + 3, "never", "CREATE TABLE fourth (x TEXT) STRICT;"});
  auto connection = (*db)->lock();
  ASSERT_TRUE(connection);
  auto migrated = migrate(*connection, list);
  EXPECT_EQ(database_failure(migrated),
            "migration " + std::to_string(newest + 2) + " (broken) failed: near \"NOT\": syntax error");
  EXPECT_EQ(schema_version(*connection).value_or(0), newest + 1);
  EXPECT_FALSE(connection->in_transaction());
  auto tables = connection->prepare(
      "SELECT group_concat(name, ',') FROM sqlite_schema WHERE name IN "
      "('second', 'third', 'fourth')");
  ASSERT_TRUE(tables && tables->step().value_or(false));
  EXPECT_EQ(tables->text(0).value_or(""), "second");
}

// A regular file stands where a parent directory is needed, which fails for root as well, so no
// child process is used. The path reported is the directory that could not be made, not the
// database file.
TEST(OpenDb, ADirectoryThatCannotBeCreatedIsReportedWithItsPath) {
  TempDir dir;
  testing::write_file(dir / "blocker", "a file where a directory should be");
  const auto path = dir / "blocker/inner/tavik.db";
  auto db = Db::open(path);
  const std::string expected = "could not create " + (dir / "blocker/inner").string() + ": Not a directory";
  EXPECT_EQ(database_failure(db), expected);
}

// Runs `body` in a child process, as an unprivileged user when the tests run as root (so that file
// permissions apply), and returns what it answered.
std::string in_unprivileged_child(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string answer;
    // Groups go first and the user last: once the user id is given up, the process may no longer
    // change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      answer = "(could not drop privileges)";
    else
      answer = body();
    [[maybe_unused]] const auto written = write(pipe_ends[1], answer.data(), answer.size());
    // `_exit` keeps the child from returning into the test and from running exit handlers it
    // inherited from the parent.
    _exit(0);
  }
  // The parent has to close its copy of the write end, or `read` would never report the end of the
  // data after the child exits.
  close(pipe_ends[1]);
  std::string answer;
  pollfd readable{pipe_ends[0], POLLIN, 0};
  char buffer[512];
  // The 30 seconds apply to each wait, not to the whole exchange. If they run out, whatever has
  // arrived so far is returned and the child is killed below.
  while (poll(&readable, 1, 30'000) > 0) {
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  kill(child, SIGKILL);  // a no-op when it has already exited
  waitpid(child, nullptr, 0);
  return answer;
}

TEST(OpenDb, AFirstOpenThatCannotWriteLeavesNoFileBehind) {
  TempDir dir;
  // When the tests run as root the child becomes another user, which must still be able to create
  // files in this directory.
  chmod(dir.path().c_str(), 0777);
  const auto path = dir / "tavik.db";
  // A file size limit of nothing stands in for a full disk: the file can be made, but not written.
  const std::string answer = in_unprivileged_child([&] {
    // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write returns an error that SQLite can report. The limit covers files but not pipes, so
    // the answer still gets through.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit nothing{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &nothing) != 0) return std::string("(no limit)");
    return database_failure(Db::open(path));
  });
  EXPECT_EQ(answer, "disk I/O error");
  // Lists the whole directory rather than testing for `tavik.db`, so that a leftover journal or
  // log file is caught too.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(OpenDb, AFileThatCannotServeAsTheDatabaseGivesSqlitesOwnMessage) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const auto& path) {
         std::string text;
         // Gives 64 × 36 = 2,304 bytes, well over the 100 bytes of an SQLite header, so the file
         // is rejected for what it contains and not for being short.
         for (int i = 0; i < 64; ++i) text += "this is a note, not a database file\n";
         testing::write_file(path, text);
       },
       "file is not a database"},
      {"read-only empty file",
       [](const auto& path) {
         // SQLite takes a file of zero bytes for a valid empty database, so the failure comes from
         // the first write and not from reading the file.
         testing::write_file(path, "");
         chmod(path.c_str(), 0444);
       },
       "attempt to write a readonly database"},
      {"read-only database",
       [](const auto& path) {
         // Migrated while still writable, so that the later open finds the newest schema and has
         // no migration to write.
         ASSERT_TRUE(Db::open(path));
         chmod(path.c_str(), 0444);
       },
       "attempt to write a readonly database"},
      {"directory in its place", [](const auto& path) { std::filesystem::create_directory(path); },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const auto path = dir / "tavik.db";
    c.arrange(path);
    // The directory case has no bytes to compare, hence the same `is_regular_file` check here and
    // after the child has run.
    const std::string before = std::filesystem::is_regular_file(path) ? testing::read_file(path) : "";

    // Either opening fails, or the first write does; both must be SQLite's message, never a crash.
    const std::string answer = in_unprivileged_child([&] {
      auto db = Db::open(path);
      if (!db) return database_failure(db);
      return database_failure(create_session(**db, Mode::General));
    });
    EXPECT_EQ(answer, c.expected) << c.name;
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(testing::read_file(path), before) << c.name;
    }
  }
}

TEST(DbLock, AnOperationEndingAbnormallyPoisonsTheLockForGood) {
  TempDir dir;
  auto db = Db::open(dir / "tavik.db");
  ASSERT_TRUE(db);
  try {
    // The guard is declared inside the `try` so that unwinding destroys it while the exception is
    // in flight; that is what poisons the lock.
    auto connection = (*db)->lock();
    ASSERT_TRUE(connection);
    throw std::runtime_error("ended while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that reporting the poisoned lock does not clear it. The history
  // functions pass the same error on as a result instead of throwing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(database_failure((*db)->lock()), "database lock was poisoned");
    EXPECT_EQ(database_failure(list_sessions(**db, 10)), "database lock was poisoned");
    EXPECT_EQ(database_failure(create_session(**db, Mode::General)), "database lock was poisoned");
  }
}

TEST(DbLock, SerialisesEveryUseOfTheOneConnectionAcrossThreads) {
  TempDir dir;
  auto db = Db::open(dir / "tavik.db");
  ASSERT_TRUE(db);
  auto session = create_session(**db, Mode::General);
  ASSERT_TRUE(session);
  constexpr int threads = 4;
  constexpr int per_thread = 50;
  std::atomic<int> failures{0};
  {
    // The `jthread`s join when this block ends, so the checks below run after every write has
    // finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          // Thread and round make up the id, as in "2-17", so no two of the 4 × 50 = 200 messages
          // collide and the final count must be exactly 200.
          StoredMessage message{.id = std::to_string(t) + "-" + std::to_string(i),
                                .session_id = session->id,
                                .content = "from a thread",
                                .created_at = "2024-05-01T09:30:00.250Z"};
          if (!insert_message(**db, message) || !recent_messages(**db, session->id, 40) || !list_sessions(**db, 5))
            ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(session_messages(**db, session->id).value().size(), std::size_t{threads * per_thread});
}

// The guard goes out of scope between BEGIN and any COMMIT. The next operation must then succeed
// and find no session, so neither the inserted row nor the open transaction outlives the guard.
TEST(DbLock, ATransactionLeftOpenIsRolledBackOnRelease) {
  TempDir dir;
  auto db = Db::open(dir / "tavik.db");
  ASSERT_TRUE(db);
  {
    auto connection = (*db)->lock();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("BEGIN"));
    ASSERT_TRUE(connection->exec(
        "INSERT INTO sessions (id, mode, started_at, last_active_at) VALUES ('s', 'general', 'a', 'a')"));
  }
  auto sessions = list_sessions(**db, 10);
  ASSERT_TRUE(sessions) << sessions.error().debug();
  EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace tavik::db
