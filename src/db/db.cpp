#include "db/db.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/gathered_wal.hpp"
#include "db/migrate.hpp"
#include "logging/log.hpp"

namespace tavik::db {
namespace detail {

struct CloseConnection {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using ConnectionHandle = std::unique_ptr<sqlite3, CloseConnection>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Everything the `Db` lock guards.
struct ConnectionState {
  ConnectionHandle connection;
  // Prepared once per connection, keyed by their SQL text; declared after the connection so that the
  // statements are finalized before it closes.
  std::map<std::string, StatementHandle, std::less<>> statements;
  // Read without the lock too: a handle whose one connection broke is refused on both.
  std::atomic<bool> poisoned = false;
  // On the writing connection: the lock of the program's own reading connection, once there is one.
  std::timed_mutex* own_reader = nullptr;
};

}  // namespace detail

namespace {

constexpr std::string_view target = "tavik_lib::db";
constexpr int busy_timeout_ms = 5000;

// The log is copied back into the database file once it holds this many pages, as SQLite does by default.
constexpr int log_copy_pages = 1000;
// Past this many, the log is made to start over, see `after_commit`.
constexpr int log_restart_pages = 4 * log_copy_pages;

TavikError sqlite_error(sqlite3* connection) { return TavikError::database(sqlite3_errmsg(connection)); }

// Copies the whole log into the database file and has it start over (`mode` RESTART), or cuts it to nothing
// (TRUNCATE). Either needs every read out of the log. A read of this program's own, on the reading connection,
// ends soon and is waited for. Another program's may last for ever (a `sqlite3` shell left inside BEGIN, a
// database browser) and is never waited for: the copy goes as far as that read allows and answers SQLITE_BUSY.
int restart_log(detail::ConnectionState& writer, const char* schema, int mode) {
  sqlite3* connection = writer.connection.get();
  // Without a busy handler, every lock the copy cannot have at once ends it.
  sqlite3_busy_handler(connection, nullptr, nullptr);
  int code = sqlite3_wal_checkpoint_v2(connection, schema, mode, nullptr, nullptr);
  if (code == SQLITE_BUSY && writer.own_reader != nullptr) {
    // Perhaps it was the program's own read. With the reading connection held, no read of ours can hold the
    // log, and what the first try copied leaves little to copy while reads wait.
    std::unique_lock own_reads(*writer.own_reader, std::defer_lock);
    if (own_reads.try_lock_for(std::chrono::milliseconds(busy_timeout_ms)))
      code = sqlite3_wal_checkpoint_v2(connection, schema, mode, nullptr, nullptr);
  }
  sqlite3_busy_timeout(connection, busy_timeout_ms);
  return code;
}

// SQLite's own automatic copy is passive: a read in progress on the other connection keeps it from copying the
// whole log, and then the next commit cannot start the log over. Under a steady stream of reads beside the
// writes (and more so on a busy machine, where each read lasts longer) the log would grow without bound. Past
// log_restart_pages the commit has the log start over, waiting for the program's own read but never for another
// program's: while another program reads, the log grows, as it would with SQLite's own copy, and every commit
// tries again, so the log starts over at the first commit after that read ends.
int after_commit(void* writer, sqlite3* connection, const char* schema, int pages) {
  if (pages < log_copy_pages) return SQLITE_OK;
  // A copy that could not finish is tried again at the next commit; the commit itself stands.
  if (pages < log_restart_pages)
    (void)sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  else
    (void)restart_log(*static_cast<detail::ConnectionState*>(writer), schema, SQLITE_CHECKPOINT_RESTART);
  return SQLITE_OK;
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

TavikError column_type_error(sqlite3_stmt* statement, int column, std::string_view wanted) {
  const char* name = sqlite3_column_name(statement, column);
  return TavikError::database(fmt::format("column {} ({}) holds {} where {} was expected", column,
                                          name != nullptr ? name : "?",
                                          type_name(sqlite3_column_type(statement, column)), wanted));
}

// Reads the single-value answer of a pragma as text ("wal", "1").
Result<std::string> pragma_value(Connection& connection, std::string_view sql) {
  auto statement = TAVIK_TRY(connection.prepare(sql));
  if (!TAVIK_TRY(statement.step())) return std::string();
  if (const auto number = statement.integer(0)) return std::to_string(*number);
  return statement.text(0);
}

// Step 3 of opening: the journal mode, durability and foreign keys, each read back after it is set.
Result<void> apply_pragmas(Connection& connection) {
  const auto journal_mode = pragma_value(connection, "PRAGMA journal_mode = WAL");
  if (!journal_mode) return fail(journal_mode.error());
  if (*journal_mode != "wal") log::warn(target, "db.journal_mode.not_wal", {{"journal_mode", *journal_mode}});

  TAVIK_TRY_VOID(connection.exec("PRAGMA synchronous = NORMAL"));
  const auto synchronous = pragma_value(connection, "PRAGMA synchronous");
  if (!synchronous) return fail(synchronous.error());
  if (*synchronous != "1") log::warn(target, "db.synchronous.not_normal", {{"synchronous", *synchronous}});

  TAVIK_TRY_VOID(connection.exec("PRAGMA foreign_keys = 1"));
  const auto foreign_keys = pragma_value(connection, "PRAGMA foreign_keys");
  if (!foreign_keys) return fail(foreign_keys.error());
  // Deleting a session relies on the cascade and SET NULL rules; without them the history would be wrong.
  if (*foreign_keys != "1") return fail(TavikError::database("foreign key enforcement could not be turned on"));
  return {};
}

// Read before anything writes to the file (the journal-mode switch, migrations, the start-up prune): a damaged
// file is reported and left exactly as it was, for the user to save or replace.
Result<void> refuse_damaged_file(sqlite3* connection, const std::filesystem::path& path) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(connection, "PRAGMA quick_check(1)", -1, &raw, nullptr);
  const detail::StatementHandle statement(raw);
  std::string verdict;
  if (code == SQLITE_OK) code = sqlite3_step(statement.get());
  if (code == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    verdict = text != nullptr ? text : "";
    if (verdict == "ok") return {};
  } else {
    const int primary = code & 0xff;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return fail(sqlite_error(connection));
    verdict = sqlite3_errmsg(connection);
  }
  log::error(target, "db.integrity.failed", {{"path", path.string()}, {"problem", verdict}});
  return fail(TavikError::database(fmt::format("the file is damaged ({})", verdict)));
}

// The files SQLite makes next to a database: gone with a database that never came to be.
void remove_unborn_database(const std::filesystem::path& path) {
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path file = path;
    file += suffix;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ignored)))
      std::filesystem::remove(file, ignored);
  }
}

// A connection to `path` with extended result codes and the busy timeout.
Result<detail::ConnectionHandle> open_connection(const std::filesystem::path& path, int flags,
                                                 Db::FileLayer file_layer) {
  const char* const layer = file_layer == Db::FileLayer::Gathered ? TAVIK_TRY(gathered_wal_vfs()) : nullptr;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, layer);
  detail::ConnectionHandle connection(raw);
  if (!connection) return fail(TavikError::database(sqlite3_errstr(opened)));
  if (opened != SQLITE_OK) return fail(sqlite_error(connection.get()));
  sqlite3_extended_result_codes(connection.get(), 1);
  if (sqlite3_busy_timeout(connection.get(), busy_timeout_ms) != SQLITE_OK) return fail(sqlite_error(connection.get()));
  return connection;
}

// The second connection, for queries: opened once the schema is up to date, and refusing to write.
Result<std::unique_ptr<detail::ConnectionState>> open_reader(const std::filesystem::path& path, Db::FileLayer layer) {
  auto connection = TAVIK_TRY(open_connection(path, SQLITE_OPEN_READWRITE, layer));
  if (sqlite3_exec(connection.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlite_error(connection.get()));
  auto state = std::make_unique<detail::ConnectionState>();
  state->connection = std::move(connection);
  return state;
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      connection_(other.connection_),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

void Statement::keep_first_error(int code) {
  if (code != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(connection_);
}

Statement& Statement::bind_text(int index, std::string_view text) {
  keep_first_error(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_borrowed_text(int index, std::string_view text) {
  keep_first_error(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
  keep_first_error(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  keep_first_error(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Statement& Statement::bind_optional_int(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite_error(connection_));
}

Result<void> Statement::run() {
  while (TAVIK_TRY(step())) {
  }
  return {};
}

Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT)
    return fail(column_type_error(statement_, column, "Text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  if (bytes == nullptr) return fail(sqlite_error(connection_));  // out of memory while converting
  return std::string(bytes, size);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER)
    return fail(column_type_error(statement_, column, "Integer"));
  return sqlite3_column_int64(statement_, column);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

// ---- Connection

Connection::Connection(std::unique_lock<std::timed_mutex> lock, detail::ConnectionState& state)
    : lock_(std::move(lock)), state_(&state), exceptions_at_entry_(std::uncaught_exceptions()) {}

Connection::Connection(Connection&& other) noexcept
    : lock_(std::move(other.lock_)), state_(other.state_), exceptions_at_entry_(other.exceptions_at_entry_) {}

Connection::~Connection() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    state_->poisoned = true;
    log::error(target, "db.lock.poisoned", {{"reason", "an operation ended abnormally while holding the lock"}});
    return;
  }
  if (!in_transaction()) return;
  // No operation may leave the connection inside a transaction; one that could not be closed taints it.
  roll_back_quietly();
  if (in_transaction()) {
    state_->poisoned = true;
    log::error(target, "db.lock.poisoned", {{"reason", "a transaction could not be rolled back"}});
  }
}

Result<void> Connection::exec(const std::string& sql) {
  if (sqlite3_exec(state_->connection.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlite_error(state_->connection.get()));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3* connection = state_->connection.get();
  auto cached = state_->statements.find(sql);
  if (cached == state_->statements.end()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK)
      return fail(sqlite_error(connection));
    detail::StatementHandle statement(raw);
    if (!statement) return fail(TavikError::database("empty SQL statement"));
    cached = state_->statements.emplace(std::string(sql), std::move(statement)).first;
  }
  return Statement(cached->second.get(), connection);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->connection.get()); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->connection.get()) == 0; }

void Connection::roll_back_quietly() {
  if (in_transaction()) sqlite3_exec(state_->connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<bool> Connection::truncate_log() {
  const int code = restart_log(*state_, "main", SQLITE_CHECKPOINT_TRUNCATE);
  if (code == SQLITE_BUSY) return false;
  if (code != SQLITE_OK) return fail(sqlite_error(state_->connection.get()));
  return true;
}

// ---- Db

Db::Db(Key, std::unique_ptr<detail::ConnectionState> state, Clock clock)
    : state_(std::move(state)), clock_(std::move(clock)) {}

Db::~Db() = default;

bool Db::poisoned() const { return state_->poisoned || (read_state_ != nullptr && read_state_->poisoned); }

Result<Connection> Db::lock() {
  std::unique_lock guard(mutex_);
  if (poisoned()) return fail(TavikError::database("database lock was poisoned"));
  return Connection(std::move(guard), *state_);
}

Result<Connection> Db::read() {
  if (read_state_ == nullptr) return lock();
  std::unique_lock guard(read_mutex_);
  if (poisoned()) return fail(TavikError::database("database lock was poisoned"));
  return Connection(std::move(guard), *read_state_);
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path, Clock clock, FileLayer layer) {
  if (const auto directory = path.parent_path(); !directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
      return fail(TavikError::database(fmt::format("could not create {}: {}", directory.string(), error.message())));
  }

  // A first start that fails (a full disk, a folder it may not write) leaves no empty database behind, so the
  // next start begins afresh instead of finding a file without tables.
  std::error_code status_error;
  const bool is_new =
      std::filesystem::symlink_status(path, status_error).type() == std::filesystem::file_type::not_found;
  auto opened = open_file(path, std::move(clock), layer);
  if (!opened && is_new) remove_unborn_database(path);
  return opened;
}

Result<std::shared_ptr<Db>> Db::open_file(const std::filesystem::path& path, Clock clock, FileLayer layer) {
  auto connection = TAVIK_TRY(open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, layer));
  auto state = std::make_unique<detail::ConnectionState>();
  state->connection = std::move(connection);
  auto db = std::make_shared<Db>(Key(), std::move(state), std::move(clock));
  {
    auto handle = TAVIK_TRY(db->lock());
    // Refused before the journal-mode switch, which would rewrite the header of a file we must not touch.
    TAVIK_TRY_VOID(refuse_newer_schema(handle));
    TAVIK_TRY_VOID(refuse_damaged_file(db->state_->connection.get(), path));
    TAVIK_TRY_VOID(apply_pragmas(handle));
    if (sqlite3_busy_timeout(db->state_->connection.get(), busy_timeout_ms) != SQLITE_OK)
      return fail(sqlite_error(db->state_->connection.get()));
    TAVIK_TRY_VOID(migrate(handle));
    if (TAVIK_TRY(pragma_value(handle, "PRAGMA journal_mode")) != "wal") return db;
    // In place of the automatic copy, which this hook replaces.
    sqlite3_wal_hook(db->state_->connection.get(), &after_commit, db->state_.get());
  }
  db->read_state_ = TAVIK_TRY(open_reader(path, layer));
  db->state_->own_reader = &db->read_mutex_;
  return db;
}

std::string database_error_text(const TavikError& error) {
  if (const auto* database = std::get_if<errors::Database>(&error.value())) return database->text;
  return error.message();
}

}  // namespace tavik::db
