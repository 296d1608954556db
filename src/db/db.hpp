#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavik::db {

// The name of the database file inside the application data directory.
inline constexpr std::string_view database_file_name = "tavik.db";

namespace detail {
struct ConnectionState;
}

// One use of a prepared statement from the connection's cache. Binding errors are kept and reported by the
// next `step` or `run`, so a statement reads as one chain of binds. Leaving scope resets the statement and
// clears its bindings, ready for the next use. Valid only while the `Connection` it came from is held.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1; every value is bound, never written into the SQL text.
  Statement& bind_text(int index, std::string_view text);
  // Binds without a copy: for large texts, which must stay alive and unchanged until this use ends.
  Statement& bind_borrowed_text(int index, std::string_view text);
  Statement& bind_int(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind_optional_text(int index, const std::optional<std::string>& text);
  Statement& bind_optional_int(int index, std::optional<std::int64_t> value);

  // True when a row is ready to read, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Result<void> run();

  // Column readers for the current row (columns numbered from 0). A value of another type than the one
  // asked for fails with a database error; NULL reads as absent only in the optional readers.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, sqlite3* connection) : statement_(statement), connection_(connection) {}
  void keep_first_error(int code);

  sqlite3_stmt* statement_;
  sqlite3* connection_;
  std::optional<TavikError> bind_error_;
};

// Exclusive use of one of the database connections: holds its `Db` lock until it goes out of scope.
//
// Releasing it after an abnormal end marks the lock broken ("poisoned") for good: when an exception unwinds
// through it, or when it is left inside a transaction that cannot be rolled back. In both cases the
// connection's state can no longer be trusted, so every later `Db::lock` and `Db::read` fails instead.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Runs SQL without parameters: pragmas and fixed batches of several statements.
  Result<void> exec(const std::string& sql);
  // The cached prepared statement for `sql`, prepared on its first use on this connection.
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  // Rolls back an open transaction, if any; the caller already has the failure to report.
  void roll_back_quietly();
  // On the writing connection: copies the whole write-ahead log into the database file and cuts the log to
  // nothing. A read of this program's own is waited for (within the busy timeout), another program's never:
  // false when another program holds the log (a read still in progress, a write, its own copy).
  Result<bool> truncate_log();

 private:
  friend class Db;
  Connection(std::unique_lock<std::timed_mutex> lock, detail::ConnectionState& state);

  std::unique_lock<std::timed_mutex> lock_;
  detail::ConnectionState* state_;
  int exceptions_at_entry_;
};

// The handle of the database. Shared by reference counting; the connections close when the last reference goes
// away. Every operation takes a lock for its own statements only.
//
// Everything that writes goes through the one connection `lock` hands out. Queries can take `read` instead: a
// second connection that only reads, under its own lock, so that with the write-ahead log a listing runs while
// a long write (a very large answer being stored) holds the other. It sees every write committed before it
// starts. Where the file cannot use the write-ahead log, `read` hands out the writing connection.
//
// A reading connection is released before the same thread writes: a commit may wait for the program's own read
// to end (see `after_commit` in db.cpp).
class Db {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Creates the directory, opens `path` (created when missing), sets the busy timeout and the pragmas and
  // brings the schema up to date. A file whose schema is newer than this build knows, or that fails SQLite's
  // quick integrity check ("the file is damaged (…)", logged as "db.integrity.failed"), is refused untouched.
  // A file this call created is removed again when the call fails.
  // `layer` chooses the connections' file layer: the one that gathers the log's writes (gathered_wal.hpp), or
  // SQLite's default, which only the benchmarks that weigh the two ask for.
  enum class FileLayer { Gathered, SqliteDefault };
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path, Clock clock = system_clock(),
                                          FileLayer layer = FileLayer::Gathered);

  // Fails with "database lock was poisoned" once an earlier holder ended abnormally (see `Connection`).
  Result<Connection> lock();
  // The reading connection; the same failure once its lock is poisoned.
  Result<Connection> read();

  // The current time from the clock this handle was opened with.
  TimePoint now() const { return clock_(); }

  Db(Key, std::unique_ptr<detail::ConnectionState> state, Clock clock);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

 private:
  // Whether either connection was left broken (see `Connection`): the handle then refuses all use.
  bool poisoned() const;
  // `open` without the removal of a file it created.
  static Result<std::shared_ptr<Db>> open_file(const std::filesystem::path& path, Clock clock, FileLayer layer);

  std::timed_mutex mutex_;  // guards *state_: the connection, its statement cache and the broken mark
  std::unique_ptr<detail::ConnectionState> state_;
  std::timed_mutex read_mutex_;                          // guards *read_state_ alike
  std::unique_ptr<detail::ConnectionState> read_state_;  // none when reads share the writing connection
  const Clock clock_;
};

// The text of a database error ("disk I/O error"), for building a longer message around it.
std::string database_error_text(const TavikError& error);

}  // namespace tavik::db
