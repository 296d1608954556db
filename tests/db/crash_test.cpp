#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/db_test_support.hpp"
#include "db/history.hpp"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Writes sessions and messages until killed, reporting each one after its insert returned success.
[[noreturn]] void run_writer(const std::filesystem::path& path, int report) {
  const auto say = [report](char kind, const std::string& id) {
    const std::string line = std::string(1, kind) + " " + id + "\n";  // one write below PIPE_BUF is atomic
    if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  };
  auto db = Db::open(path);
  if (!db) _exit(2);
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // never outlive a test that lost track of us
  while (std::chrono::steady_clock::now() < give_up) {
    auto session = create_session(**db, Mode::General);
    if (!session) _exit(2);
    say('S', session->id);
    for (int i = 0; i < 5; ++i) {
      StoredMessage message{.id = new_uuid(),
                            .session_id = session->id,
                            .role = i % 2 == 0 ? Role::User : Role::Assistant,
                            .content = std::string(200 + 50 * i, static_cast<char>('a' + i)),
                            .created_at = format_timestamp((*db)->now())};
      if (!insert_message(**db, message)) _exit(2);
      say('M', message.id);
    }
  }
  _exit(0);
}

// Reads from `fd` until `deadline`, or until end of file when `deadline` is none.
void read_reports(int fd, std::string& into, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto hard_limit = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  for (;;) {
    const auto until = deadline.value_or(hard_limit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

// Waits (at most 30 seconds) until the writer has acknowledged its first insert.
void read_first_report(int fd, std::string& into) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (into.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up)
    read_reports(fd, into, std::chrono::steady_clock::now() + 10ms);
}

TEST(CrashSafety, EveryAcknowledgedInsertSurvivesSigkillAndTheFileStaysIntact) {
  TempDir dir;
  const auto path = dir / "tavik.db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(2, 200);

  std::set<std::string> sessions;
  std::set<std::string> messages;
  for (int round = 0; round < 20; ++round) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      run_writer(path, report[1]);
    }
    close(report[1]);
    // Even rounds count from the fork, so some kills land while the file is opened or migrated; odd rounds
    // count from the first acknowledged insert, so every one of them kills a writer in full flow.
    std::string reports;
    if (round % 2 == 1) read_first_report(report[0], reports);
    read_reports(report[0], reports,
                 std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    read_reports(report[0], reports, std::nullopt);
    close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;

    std::istringstream lines(reports);
    std::string kind;
    std::string id;
    while (lines >> kind >> id) (kind == "S" ? sessions : messages).insert(id);

    auto db = Db::open(path);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().debug();
    auto connection = (*db)->lock();
    ASSERT_TRUE(connection);
    auto check = connection->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->text(0).value_or("?"), "ok") << "round " << round;

    for (const auto& [table, ids] : {std::pair{"sessions", &sessions}, std::pair{"messages", &messages}}) {
      const std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE id = ?1";
      for (const auto& acknowledged : *ids) {
        auto present = connection->prepare(sql);
        ASSERT_TRUE(present);
        present->bind_text(1, acknowledged);
        ASSERT_TRUE(present->step().value_or(false));
        EXPECT_EQ(present->integer(0).value_or(0), 1) << table << " " << acknowledged << " lost in round " << round;
      }
    }
  }
  // Every odd round acknowledged at least one session before its kill.
  EXPECT_GE(sessions.size(), 10u);
}

}  // namespace
}  // namespace tavik::db
