// Writes to the write-ahead log are gathered, and the log is copied back into the file as it fills: what a second
// connection reads, what a reopened file holds, how large the log grows, and what a write that cannot get its
// space does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "db/db_test_support.hpp"
#include "db/history.hpp"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RawDb;
using testing::TempDir;

// Small, a page's worth, several overflow pages, more than one write of the file layer carries, and more than
// it gathers before writing.
constexpr std::size_t content_sizes[] = {10, 3'000, 20'000, 300'000, 1'500'000};

StoredMessage message_of(const Session& session, std::size_t size, char filler, TimePoint at) {
  return StoredMessage{.id = new_uuid(),
                       .session_id = session.id,
                       .role = Role::Assistant,
                       .content = std::string(size, filler),
                       .created_at = format_timestamp(at)};
}

// A message made by `message_of`: one letter repeated, at one of the sizes above.
bool whole(const StoredMessage& message) {
  const auto& content = message.content;
  return std::find(std::begin(content_sizes), std::end(content_sizes), content.size()) != std::end(content_sizes) &&
         std::all_of(content.begin(), content.end(), [&](char c) { return c == content.front(); });
}

// A database with one session, on a clock the test moves by hand.
class LogWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(path, clock.clock());
    ASSERT_TRUE(opened) << opened.error().debug();
    db = std::move(*opened);
    auto created = create_session(*db, Mode::General);
    ASSERT_TRUE(created);
    session = std::move(*created);
  }

  TempDir dir;
  const std::filesystem::path path = dir / "tavik.db";
  ManualClock clock{testing::reference_time()};
  std::shared_ptr<Db> db;
  Session session;
};

TEST_F(LogWrites, EveryCommittedMessageIsReadWholeByTheOtherConnectionAndAfterReopening) {
  // A reader on its own thread checks every message it is shown while the writes go on.
  std::atomic<bool> writing{true};
  std::atomic<int> broken_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writing) {
      auto newest = recent_messages(*db, session.id, 3);
      if (!newest || !std::all_of(newest->begin(), newest->end(), whole)) ++broken_reads;
      ++reads;
    }
  });

  // Enough transactions that the log fills, is copied back and starts over several times.
  std::vector<StoredMessage> written;
  for (int i = 0; i < 150; ++i) {
    const std::size_t size = i % 30 == 29 ? content_sizes[4] : content_sizes[i % 4];
    clock.advance(1s);
    written.push_back(message_of(session, size, static_cast<char>('a' + i % 26), clock.now()));
    // Failures end the loop rather than the test, so that the reader is always stopped.
    if (const auto stored = insert_message(*db, written.back()); !stored) {
      ADD_FAILURE() << "message " << i << ": " << stored.error().debug();
      break;
    }
    const auto newest = recent_messages(*db, session.id, 1);
    if (!newest || newest->size() != 1 || newest->front() != written.back()) {
      ADD_FAILURE() << "message " << i << " is not the newest the other connection reads";
      break;
    }
  }
  writing = false;
  reader.join();
  EXPECT_EQ(broken_reads, 0) << "of " << reads << " reads";

  // A connection of its own, outside the program's handle, sees the same.
  EXPECT_EQ(RawDb(path).integer("SELECT count(*) FROM messages"), static_cast<std::int64_t>(written.size()));

  db.reset();
  auto reopened = Db::open(path, clock.clock());
  ASSERT_TRUE(reopened) << reopened.error().debug();
  EXPECT_EQ(RawDb(path).text("PRAGMA integrity_check"), "ok");
  const auto kept = session_messages(**reopened, session.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, written);
}

TEST_F(LogWrites, TheLogIsCopiedBackIntoTheDatabaseFileWhileTheProgramRuns) {
  // About 2,500 pages over many commits: more than twice the size at which the log is copied.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(insert_message(*db, message_of(session, content_sizes[2] * 5, 'c', db->now())));

  // The writing connection copies the log back as part of the commit that fills it: nothing is left to wait for.
  EXPECT_GE(std::filesystem::file_size(path), 4'000'000u) << "the database file never received the log's pages";
}

TEST_F(LogWrites, TheLogStaysBoundedUnderASteadyStreamOfCommits) {
  // About 16,000 pages in back-to-back commits: a log that never started over would reach 66 MB. The program
  // reads on its second connection while it writes, and a read in progress can keep the log from starting
  // over at a given commit, so the bound holds with such reads too.
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "with reads on the other connection" : "writes alone");
    std::atomic<bool> writing = true;
    std::thread reader([&] {
      while (reading && writing) (void)recent_messages(*db, session.id, 20);
    });
    std::uintmax_t largest_log = 0;
    for (int i = 0; i < 2'000; ++i) {
      if (const auto stored = insert_message(*db, message_of(session, content_sizes[2] + 10'000, 'd', db->now()));
          !stored) {
        ADD_FAILURE() << "message " << i << ": " << stored.error().debug();
        break;
      }
      std::error_code ignored;
      largest_log = std::max(largest_log, std::filesystem::file_size(dir / "tavik.db-wal", ignored));
    }
    writing = false;
    reader.join();
    EXPECT_LT(largest_log, 33'000'000u);
  }
}

// Another program holding a read (a `sqlite3` shell left inside BEGIN) keeps the log from starting over. The
// commits past the size that starts it over still return without waiting for that read (a commit that waited would
// take the whole busy timeout), and the first commits after the read ends start the log over.
TEST_F(LogWrites, AnotherProgramsReadHoldsUpNoCommitAndTheLogStartsOverOnceItEnds) {
  constexpr std::uintmax_t restart_size = 4'000 * (4'096 + 24);
  constexpr auto busy_timeout = 5s;
  const auto store_one = [&] {
    return insert_message(*db, message_of(session, content_sizes[2] + 10'000, 'r', db->now()));
  };
  const auto log_size = [&] {
    std::error_code ignored;
    return std::filesystem::file_size(dir / "tavik.db-wal", ignored);
  };
  // Frames in the log since it last started over, as another connection counts them.
  const auto frames_in_log = [&] { return RawDb(path).integer("PRAGMA wal_checkpoint(PASSIVE)", 1); };

  RawDb reader(path);
  reader.exec("BEGIN");
  ASSERT_EQ(reader.integer("SELECT count(*) FROM sessions"), 1);
  for (int i = 0; log_size() < restart_size; ++i) {
    ASSERT_LT(i, 5'000) << "the log never grew past the size that starts it over";
    ASSERT_TRUE(store_one());
  }
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto stored = store_one();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(stored) << stored.error().debug();
  }
  EXPECT_LT(slowest, busy_timeout) << "a commit waited for the other program's read";
  EXPECT_GT(frames_in_log(), 4'000);
  reader.exec("COMMIT");

  // The first commit copies everything back, the next starts writing the log from its beginning.
  ASSERT_TRUE(store_one());
  ASSERT_TRUE(store_one());
  EXPECT_LT(frames_in_log(), 100);
}

TEST_F(LogWrites, DeletingAllHistoryCutsTheLogToNothing) {
  // Each round leaves the log past the size that starts a copy (the compaction alone rewrites the whole
  // file into it), so the deletion cuts a log that has been copied and started over before.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(insert_message(*db, message_of(session, content_sizes[3], 'e', db->now())));
    auto cleared = clear_all_history(*db);
    ASSERT_TRUE(cleared) << "round " << round << ": " << cleared.error().debug();
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::file_size(dir / "tavik.db-wal", ignored), 0u) << "round " << round;
    auto created = create_session(*db, Mode::General);
    ASSERT_TRUE(created);
    session = std::move(*created);
  }
}

// The outcome of a write past the file size limit, as the child process reports it.
enum Outcome : int { failed_cleanly = 0, not_opened = 1, not_arranged = 2, succeeded = 3, wrong_error = 4, lost = 5 };

// Runs in a child process: commits three messages, lowers the file size limit just above the files' sizes,
// then tries to store `size` bytes more.
[[noreturn]] void write_past_the_limit(const std::filesystem::path& path, std::size_t size) {
  auto db = Db::open(path);
  if (!db) _exit(not_opened);
  auto session = create_session(**db, Mode::General);
  if (!session) _exit(not_arranged);
  for (int i = 0; i < 3; ++i)
    if (!insert_message(**db, message_of(*session, 3'000, 'k', (*db)->now()))) _exit(not_arranged);

  std::uintmax_t largest = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = path;
    file += suffix;
    std::error_code ignored;
    largest = std::max(largest, std::filesystem::file_size(file, ignored));
  }
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of ending the process
  const rlimit limit{largest + 65'536, largest + 65'536};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(not_arranged);

  const auto stored = insert_message(**db, message_of(*session, size, 'z', (*db)->now()));
  if (stored) _exit(succeeded);
  const std::string text = testing::database_failure(stored);
  if (text.find("disk I/O error") == std::string::npos && text.find("full") == std::string::npos) _exit(wrong_error);
  const auto kept = session_messages(**db, session->id);
  if (!kept || kept->size() != 3) _exit(lost);
  _exit(failed_cleanly);
}

// Runs `child` in a child process, which ends with `_exit`; its exit code, or -1 when it did not end normally.
template <typename Child>
int exit_code_of(Child child) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) child();
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child did not finish";
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogSpace, AWriteThatCannotGetItsSpaceFailsAndLosesNothingCommittedBefore) {
  // The first fails at the commit's own write; the second while its pages are still being gathered.
  for (const std::size_t size : {std::size_t{200'000}, std::size_t{4'000'000}}) {
    SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
    TempDir dir;
    const auto path = dir / "tavik.db";
    ASSERT_EQ(exit_code_of([&] { write_past_the_limit(path, size); }), failed_cleanly);

    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().debug();
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM messages WHERE length(content) = 3000"), 3);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM messages"), 3);
  }
}

// Runs in a child process: a file whose settings row is large, so that compacting it writes megabytes into the log;
// the file size limit leaves room for the deletion but not for the compaction. `held` keeps another reader inside
// its transaction meanwhile. Writes what the deletion left unfinished to `told`.
[[noreturn]] void delete_all_without_room_to_compact(const std::filesystem::path& path, const std::string& marker,
                                                     bool held, const std::filesystem::path& told) {
  auto db = Db::open(path);
  if (!db) _exit(not_opened);
  auto session = create_session(**db, Mode::General);
  if (!session || !insert_message(**db, message_of(*session, 3'000, 'k', (*db)->now()))) _exit(not_arranged);
  StoredMessage secret = message_of(*session, 3'000, 'k', (*db)->now());
  secret.content = marker + secret.content;
  if (!insert_message(**db, secret)) _exit(not_arranged);
  RawDb(path).exec("INSERT INTO settings VALUES ('app', replace(hex(zeroblob(1500000)), '0', 's'), 'now')");

  std::optional<RawDb> reader;
  if (held) {
    reader.emplace(path);
    reader->exec("BEGIN");
    if (reader->integer("SELECT count(*) FROM messages") != 2) _exit(not_arranged);
  }
  std::error_code ignored;
  const std::uintmax_t room = std::filesystem::file_size(path.string() + "-wal", ignored) + 1'000'000;
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(not_arranged);

  const auto cleared = clear_all_history(**db);
  if (!cleared) _exit(wrong_error);
  testing::write_file(told, cleared->tidy_up_failure ? cleared->tidy_up_failure->message() : "");
  _exit(failed_cleanly);
}

// A compaction that fails (it needs free space about the size of the file) still leaves the log truncated, which
// needs no space; the answer names each step that did not finish.
TEST(LogSpace, ADeletionWhoseCompactionRunsOutOfSpaceStillTruncatesTheLog) {
  const std::string marker = "MARKER-5c1d-deleted-text";
  struct Case {
    bool reader_held;
    std::string unfinished;
  };
  const Case cases[] = {
      {false, "Local database error: the database file could not be compacted (disk I/O error)"},
      {true,
       "Local database error: the database file could not be compacted (disk I/O error) and the write-ahead log "
       "could not be truncated (database is busy)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader_held ? "another reader holds the log" : "nothing else reads");
    TempDir dir;
    const auto path = dir / "tavik.db";
    ASSERT_EQ(exit_code_of([&] { delete_all_without_room_to_compact(path, marker, c.reader_held, dir / "told"); }),
              failed_cleanly);
    EXPECT_EQ(testing::read_file(dir / "told"), c.unfinished);

    std::error_code ignored;
    if (!c.reader_held) {
      EXPECT_EQ(std::filesystem::file_size(dir / "tavik.db-wal", ignored), 0u);
      EXPECT_EQ(testing::read_file(path).find(marker), std::string::npos);
    }
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().debug();
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(raw.integer("SELECT length(value) FROM settings WHERE key = 'app'"), 3'000'000);
  }
}

}  // namespace
}  // namespace tavik::db
