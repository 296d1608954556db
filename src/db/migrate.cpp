/*
 * Brings an open database up to the newest schema by running SQL batches in order, with the file's
 * own `user_version` as the record of how far it has come. `migrate` first turns away a file whose
 * number is above the list's last, then runs each later batch in a transaction that also raises
 * the number, so tables and version change together or not at all. Later batches build on earlier
 * ones: the second indexes and sums the `usage` table that the first creates.
 */
#include "db/migrate.hpp"

#include <array>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace tavik::db {
namespace {

// An edit here reaches new files only, because a file at version 1 or later skips this batch; a
// change for existing files needs a further migration. Deleting a session removes its messages and
// sets `session_id` to NULL in its usage rows, provided SQLite's foreign key enforcement is on for
// the connection. `transmission_log.session_id` has no reference, so those rows keep the id of a
// deleted session. Times are text and are indexed as text, so they sort by time only if they share
// one format.
constexpr std::string_view initial_schema =
    R"sql(-- Settings are stored as a single versioned JSON document under key 'app'.
-- A blob keeps writes atomic and avoids a schema change per preference.
CREATE TABLE settings (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE sessions (
    id             TEXT PRIMARY KEY,
    title          TEXT,
    mode           TEXT NOT NULL,
    started_at     TEXT NOT NULL,
    last_active_at TEXT NOT NULL,
    ended_at       TEXT
) STRICT;

CREATE INDEX idx_sessions_last_active ON sessions (last_active_at DESC);

CREATE TABLE messages (
    id          TEXT PRIMARY KEY,
    session_id  TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
    role        TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
    content     TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    provider    TEXT,
    model       TEXT,
    latency_ms  INTEGER,
    stop_reason TEXT
) STRICT;

CREATE INDEX idx_messages_session ON messages (session_id, created_at);

-- Token accounting. Local only; drives the usage panel so cost is never a
-- surprise, and is the input for future budget guards.
CREATE TABLE usage (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id        TEXT REFERENCES sessions (id) ON DELETE SET NULL,
    message_id        TEXT,
    provider          TEXT NOT NULL,
    model             TEXT NOT NULL,
    prompt_tokens     INTEGER,
    completion_tokens INTEGER,
    total_tokens      INTEGER,
    latency_ms        INTEGER,
    created_at        TEXT NOT NULL
) STRICT;

CREATE INDEX idx_usage_created ON usage (created_at DESC);

-- The privacy dashboard's record of exactly what left the machine.
-- Payloads are redacted and truncated before they get here, and rows are
-- pruned on the retention schedule in PrivacySettings.
CREATE TABLE transmission_log (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id      TEXT,
    provider        TEXT NOT NULL,
    model           TEXT NOT NULL,
    destination     TEXT NOT NULL,
    context_sources TEXT NOT NULL,
    payload_preview TEXT NOT NULL,
    bytes_sent      INTEGER NOT NULL,
    created_at      TEXT NOT NULL
) STRICT;

CREATE INDEX idx_transmission_created ON transmission_log (created_at DESC);
)sql";

// Deleting a session sets the session of its usage rows to NULL, which without an index on `session_id`
// reads every usage row. Totals over a period add up one row per day instead of one row per answer: a day's
// sums are kept by triggers as rows come and go, and only the rows of the period's first, partial day are read
// one by one.
constexpr std::string_view usage_by_session_and_day =
    R"sql(CREATE INDEX idx_usage_session ON usage (session_id);

CREATE TABLE usage_daily (
    day               TEXT PRIMARY KEY,
    requests          INTEGER NOT NULL,
    prompt_tokens     INTEGER NOT NULL,
    completion_tokens INTEGER NOT NULL,
    total_tokens      INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

INSERT INTO usage_daily (day, requests, prompt_tokens, completion_tokens, total_tokens)
    SELECT substr(created_at, 1, 10), COUNT(*), COALESCE(SUM(prompt_tokens), 0),
           COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(total_tokens), 0)
    FROM usage GROUP BY substr(created_at, 1, 10);

CREATE TRIGGER usage_daily_add AFTER INSERT ON usage BEGIN
    INSERT INTO usage_daily (day, requests, prompt_tokens, completion_tokens, total_tokens)
        VALUES (substr(NEW.created_at, 1, 10), 1, COALESCE(NEW.prompt_tokens, 0),
                COALESCE(NEW.completion_tokens, 0), COALESCE(NEW.total_tokens, 0))
        ON CONFLICT (day) DO UPDATE SET requests = requests + 1,
            prompt_tokens = prompt_tokens + excluded.prompt_tokens,
            completion_tokens = completion_tokens + excluded.completion_tokens,
            total_tokens = total_tokens + excluded.total_tokens;
END;

CREATE TRIGGER usage_daily_remove AFTER DELETE ON usage BEGIN
    UPDATE usage_daily SET requests = requests - 1,
        prompt_tokens = prompt_tokens - COALESCE(OLD.prompt_tokens, 0),
        completion_tokens = completion_tokens - COALESCE(OLD.completion_tokens, 0),
        total_tokens = total_tokens - COALESCE(OLD.total_tokens, 0)
        WHERE day = substr(OLD.created_at, 1, 10);
    DELETE FROM usage_daily WHERE day = substr(OLD.created_at, 1, 10) AND requests = 0;
END;

-- The sums hold only while a row keeps its counts and time; the program never changes them.
CREATE TRIGGER usage_counts_fixed BEFORE UPDATE OF prompt_tokens, completion_tokens, total_tokens, created_at
    ON usage BEGIN
    SELECT RAISE(ABORT, 'the counts and time of a usage row are not changed');
END;
)sql";

// Versions must ascend: `newest_version` looks at the last entry alone, and `migrate` runs the
// entries as they stand. A new file at version 0 gets both batches, while one at version 1 gets
// only the second.
constexpr std::array<Migration, 2> known_migrations{{
    {1, "initial_schema", initial_schema},
    {2, "usage_by_session_and_day", usage_by_session_and_day},
}};

// An empty list counts as version 0, so a file with any higher version is then refused.
std::uint32_t newest_version(std::span<const Migration> list) { return list.empty() ? 0 : list.back().version; }

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const Migration> migrations() { return known_migrations; }

Result<std::uint32_t> schema_version(Connection& connection) {
  auto statement = TAVIK_TRY(connection.prepare("PRAGMA user_version"));
  // SQLite reports 0 for a file whose version was never set, and a missing row is treated the same
  // way.
  if (!TAVIK_TRY(statement.step())) return 0;
  const std::int64_t raw = TAVIK_TRY(statement.integer(0));
  // SQLite keeps this number as a signed 32-bit value. A stored -1 becomes 4294967295 here and is
  // refused as too new, instead of passing for a file older than version 1.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw) & 0xffff'ffffu);
}

Result<void> refuse_newer_schema(Connection& connection, std::span<const Migration> list) {
  const std::uint32_t current = TAVIK_TRY(schema_version(connection));
  const std::uint32_t newest = newest_version(list);
  // Equal versions pass, which is the usual case of a file already up to date.
  if (current <= newest) return {};
  return fail(TavikError::database(
      fmt::format("database schema is version {}, but this build of Tavik only understands version {}. Update "
                  "Tavik, or start from a fresh database.",
                  current, newest)));
}

Result<void> migrate(Connection& connection, std::span<const Migration> list) {
  // Comes before the first BEGIN, so a file that is too new keeps both its tables and its number.
  TAVIK_TRY_VOID(refuse_newer_schema(connection, list));
  // Read once and not raised in the loop; with ascending versions, each entry still runs at most
  // once.
  const std::uint32_t current = TAVIK_TRY(schema_version(connection));
  for (const Migration& migration : list) {
    if (migration.version <= current) continue;
    TAVIK_TRY_VOID(connection.exec("BEGIN DEFERRED"));
    // SQLite's CREATE statements are transactional too, so when a batch fails halfway, the
    // rollback also removes the tables and indexes it had already made.
    if (auto applied = connection.exec(std::string(migration.sql)); !applied) {
      connection.roll_back_quietly();
      return fail(TavikError::database(fmt::format("migration {} ({}) failed: {}", migration.version, migration.name,
                                                   database_error_text(applied.error()))));
    }
    // A pragma takes no parameters; the version is a number from the list above, never outside input.
    for (const std::string& step :
         {fmt::format("PRAGMA user_version = {}", migration.version), std::string("COMMIT")}) {
      // The version is part of the database file and obeys the transaction, so it is set before
      // COMMIT. Were it set afterwards, a crash in between would leave new tables under the old
      // number, and the next start would fail on CREATE TABLE for a table that exists.
      if (auto done = connection.exec(step); !done) {
        // A COMMIT can fail and leave the transaction open, for example when the database is busy;
        // without the rollback the connection would stay inside it.
        connection.roll_back_quietly();
        return done;
      }
    }
    // Reached only after COMMIT, so a logged version is one the file really has. If a later
    // migration fails, the ones logged before it remain applied.
    log::info("tavik_lib::db", "db.migration.applied", {{"version", migration.version}, {"name", migration.name}});
  }
  return {};
}

}  // namespace tavik::db
