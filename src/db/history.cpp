/*
 * Stores and reads the chat history in SQLite: sessions, their messages, token usage and a log of
 * what was sent to providers, plus the JSON forms of three of these records. The functions hold no
 * state of their own; each call takes the Db, gets a connection with `read` for lookups or `lock`
 * for changes, prepares one of the SQL texts and maps rows by column position. Times are text in
 * one sortable format, so age limits and ordering are plain string comparisons in SQL. Clearing
 * everything is the one flow with a strict order: delete in one transaction, compact, restore the
 * connection's setting, release the connection, then truncate the write-ahead log.
 */
#include "db/history.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/settings_json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logging/log.hpp"

namespace tavik::db {
namespace {

namespace sql {

constexpr std::string_view insert_session =
    R"sql(INSERT INTO sessions (id, title, mode, started_at, last_active_at, ended_at)
             VALUES (?1, ?2, ?3, ?4, ?5, NULL))sql";

// The cutoff is compared as text, which works because both sides are timestamps in the same
// format. A session last active exactly at the cutoff still counts, an ended one never does, and
// the most recently active wins when several qualify. Counting messages in a subquery rather than
// a join keeps a session without messages in the result, with a count of 0.
constexpr std::string_view current_session =
    R"sql(SELECT s.id, s.title, s.mode, s.started_at, s.last_active_at, s.ended_at,
                    (SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id)
             FROM sessions s
             WHERE s.ended_at IS NULL AND s.last_active_at >= ?1
             ORDER BY s.last_active_at DESC
             LIMIT 1)sql";

// Selects the same seven columns in the same order as the current and list queries, since
// read_session reads all three by position.
constexpr std::string_view find_session =
    R"sql(SELECT s.id, s.title, s.mode, s.started_at, s.last_active_at, s.ended_at,
                    (SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id)
             FROM sessions s
             WHERE s.id = ?1)sql";

constexpr std::string_view list_sessions =
    R"sql(SELECT s.id, s.title, s.mode, s.started_at, s.last_active_at, s.ended_at,
                    (SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id)
             FROM sessions s
             ORDER BY s.last_active_at DESC
             LIMIT ?1)sql";

// The parameters are numbered, so the id is bind 1 and the title bind 2 although the title comes
// first in the text. The other updates of a session follow the same numbering.
constexpr std::string_view rename_session = "UPDATE sessions SET title = ?2 WHERE id = ?1";
constexpr std::string_view session_exists = "SELECT 1 FROM sessions WHERE id = ?1";
constexpr std::string_view delete_session = "DELETE FROM sessions WHERE id = ?1";
// The test on ended_at keeps the first end time: ending a session a second time matches no row and
// changes nothing.
constexpr std::string_view end_session = "UPDATE sessions SET ended_at = ?2 WHERE id = ?1 AND ended_at IS NULL";
// Leaves ended_at alone, so activity on an ended session does not make it the current one again.
constexpr std::string_view touch_session = "UPDATE sessions SET last_active_at = ?2 WHERE id = ?1";
// The condition is part of the update, so the check and the write are one step and a title set in
// the meantime by a rename is not overwritten.
constexpr std::string_view title_session =
    "UPDATE sessions SET title = ?2 WHERE id = ?1 AND (title IS NULL OR title = '')";

constexpr std::string_view insert_message = R"sql(INSERT INTO messages
                (id, session_id, role, content, created_at, provider, model, latency_ms, stop_reason)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))sql";

// Newest first, so that LIMIT keeps the latest messages rather than the earliest. The rowid
// settles the order of messages that share a timestamp: the one with the higher rowid comes first.
constexpr std::string_view recent_messages =
    R"sql(SELECT id, session_id, role, content, created_at, provider, model, latency_ms, stop_reason
             FROM messages WHERE session_id = ?1
             ORDER BY created_at DESC, rowid DESC LIMIT ?2)sql";

// Oldest first, the reverse of recent_messages, with the rowid again deciding between equal
// timestamps.
constexpr std::string_view session_messages =
    R"sql(SELECT id, session_id, role, content, created_at, provider, model, latency_ms, stop_reason
             FROM messages WHERE session_id = ?1 ORDER BY created_at ASC, rowid ASC)sql";

constexpr std::string_view insert_usage = R"sql(INSERT INTO usage
                (session_id, message_id, provider, model, prompt_tokens, completion_tokens,
                 total_tokens, latency_ms, created_at)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))sql";

// The days after the first one come whole from `usage_daily`; the first day's rows from `since` on are read
// through the `created_at` index, bounded to that day. Timestamps start with their day ("2024-05-01T…"), so a
// row of a later day is always at or after `since` and a row of an earlier one always before it.
constexpr std::string_view usage_summary = R"sql(SELECT COALESCE(SUM(requests), 0),
                    COALESCE(SUM(prompt_tokens), 0),
                    COALESCE(SUM(completion_tokens), 0),
                    COALESCE(SUM(total_tokens), 0)
             FROM (SELECT requests, prompt_tokens, completion_tokens, total_tokens
                     FROM usage_daily WHERE day > substr(?1, 1, 10)
                   UNION ALL
                   SELECT 1, COALESCE(prompt_tokens, 0), COALESCE(completion_tokens, 0), COALESCE(total_tokens, 0)
                     FROM usage
                     WHERE created_at >= ?1 AND created_at < substr(?1, 1, 10) || '~'
                       AND substr(created_at, 1, 10) = substr(?1, 1, 10)))sql";

constexpr std::string_view insert_transmission = R"sql(INSERT INTO transmission_log
                (session_id, provider, model, destination, context_sources, payload_preview,
                 bytes_sent, created_at)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql";

// Ordered by id rather than by time, so entries stamped with the same instant still have a fixed
// order.
constexpr std::string_view query_transmissions =
    R"sql(SELECT id, session_id, provider, model, destination, context_sources,
                    payload_preview, bytes_sent, created_at
             FROM transmission_log ORDER BY id DESC LIMIT ?1)sql";

constexpr std::string_view clear_transmissions = "DELETE FROM transmission_log";
constexpr std::string_view prune_transmissions = "DELETE FROM transmission_log WHERE created_at < ?1";

// One transaction, so either all five tables are emptied or none is. The daily totals have to go
// together with the usage rows: usage_summary adds up both, and totals left behind would still be
// counted. An error between BEGIN and COMMIT leaves the transaction open, and the caller has to
// roll it back.
constexpr std::string_view clear_all_history = R"sql(BEGIN;
             DELETE FROM messages;
             DELETE FROM sessions;
             DELETE FROM usage;
             DELETE FROM usage_daily;
             DELETE FROM transmission_log;
             COMMIT;)sql";

}  // namespace sql

// A stored mode that is none of the names (an older or foreign row) reads as general.
Mode mode_from_name(std::string_view text) {
  // The reverse of wire_name, found by comparing with each listed mode. A mode added to the enum
  // must be added here too, or its stored sessions would read back as General.
  for (const Mode mode :
       {Mode::General, Mode::Meeting, Mode::Coding, Mode::Research, Mode::Writing, Mode::Browser, Mode::Study})
    if (wire_name(mode) == text) return mode;
  return Mode::General;
}

// Any role text other than "system" and "assistant" reads as user.
Role role_from_name(std::string_view text) {
  if (text == "system") return Role::System;
  if (text == "assistant") return Role::Assistant;
  return Role::User;
}

std::string now_timestamp(const Db& db) { return format_timestamp(db.now()); }

// Widens before binding so that the full unsigned 32-bit range fits. An absent count stays absent
// and is stored as NULL, which keeps "not reported" apart from a reported zero.
std::optional<std::int64_t> widen(std::optional<std::uint32_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// The column numbers follow the SELECT lists of the current, find and list queries; a column
// inserted in one of them must be inserted in all three and here. Column 6 is the message count
// computed by the subquery. The first column that cannot be read ends the function with its error.
Result<Session> read_session(const Statement& row) {
  Session session;
  session.id = TAVIK_TRY(row.text(0));
  session.title = TAVIK_TRY(row.optional_text(1));
  session.mode = mode_from_name(TAVIK_TRY(row.text(2)));
  session.started_at = TAVIK_TRY(row.text(3));
  session.last_active_at = TAVIK_TRY(row.text(4));
  session.ended_at = TAVIK_TRY(row.optional_text(5));
  session.message_count = TAVIK_TRY(row.integer(6));
  return session;
}

// The next session of a listing, or none when the rows have run out.
Result<std::optional<Session>> next_session_row(Statement& rows) {
  // Stepping comes before reading, so the single-row lookups call this once and list_sessions
  // calls it until it gives none. A failed step is returned as an error and not mistaken for the
  // end of the rows.
  if (!TAVIK_TRY(rows.step())) return std::nullopt;
  return TAVIK_TRY(read_session(rows));
}

// Positions match the shared column list of recent_messages and session_messages. Columns 5 to 8
// may be NULL, so they are read as optional values.
Result<StoredMessage> read_message(const Statement& row) {
  StoredMessage message;
  message.id = TAVIK_TRY(row.text(0));
  message.session_id = TAVIK_TRY(row.text(1));
  message.role = role_from_name(TAVIK_TRY(row.text(2)));
  message.content = TAVIK_TRY(row.text(3));
  message.created_at = TAVIK_TRY(row.text(4));
  message.provider = TAVIK_TRY(row.optional_text(5));
  message.model = TAVIK_TRY(row.optional_text(6));
  message.latency_ms = TAVIK_TRY(row.optional_integer(7));
  message.stop_reason = TAVIK_TRY(row.optional_text(8));
  return message;
}

// Every row of a message listing; one row that cannot be read fails the whole listing.
Result<std::vector<StoredMessage>> query_messages(Statement& rows) {
  std::vector<StoredMessage> messages;
  while (TAVIK_TRY(rows.step())) messages.push_back(TAVIK_TRY(read_message(rows)));
  return messages;
}

// A stored list that is not a JSON array of strings reads as empty; the row itself is still good.
std::vector<std::string> parse_context_sources(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value instead of throwing. That
  // value is not an array, so the next check covers it as well.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> sources;
  sources.reserve(parsed.size());
  for (const auto& item : parsed) {
    // One item of another type drops the whole list, not just that item: ["a", 1] reads as empty,
    // not as ["a"].
    if (!item.is_string()) return {};
    sources.push_back(item.get<std::string>());
  }
  return sources;
}

Result<std::string> encode_context_sources(const std::vector<std::string>& sources) {
  try {
    // Written on one line. The replace handler puts a replacement character in place of invalid
    // UTF-8, which would otherwise make dump throw and keep the transmission from being logged.
    return nlohmann::json(sources).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return fail(TavikError::serialization_failed(error.what()));
  }
}

Result<TransmissionRecord> read_transmission(const Statement& row) {
  TransmissionRecord record;
  record.id = TAVIK_TRY(row.integer(0));
  record.session_id = TAVIK_TRY(row.optional_text(1));
  record.provider = TAVIK_TRY(row.text(2));
  record.model = TAVIK_TRY(row.text(3));
  record.destination = TAVIK_TRY(row.text(4));
  record.context_sources = parse_context_sources(TAVIK_TRY(row.text(5)));
  record.payload_preview = TAVIK_TRY(row.text(6));
  record.bytes_sent = TAVIK_TRY(row.integer(7));
  record.created_at = TAVIK_TRY(row.text(8));
  return record;
}

// Runs one statement that takes the given binds and returns no rows.
template <typename Bind>
Result<void> run_statement(Db& db, std::string_view text, Bind&& bind) {
  // The connection is declared before the statement, so the statement is destroyed first, while
  // the connection is still held. The functions that prepare their own statements keep the same
  // order. Since the statement has run by the time this returns, the values bound by the caller's
  // lambda only need to live as long as the call.
  auto connection = TAVIK_TRY(db.lock());
  auto statement = TAVIK_TRY(connection.prepare(text));
  bind(statement);
  return statement.run();
}

// The secure_delete setting as the keyword that restores it.
Result<std::string> secure_delete_keyword(Connection& connection) {
  auto statement = TAVIK_TRY(connection.prepare("PRAGMA secure_delete"));
  // Without a row there is no setting to read, and OFF is what gets restored.
  if (!TAVIK_TRY(statement.step())) return std::string("OFF");
  switch (TAVIK_TRY(statement.integer(0))) {
    case 1: return std::string("ON");
    case 2: return std::string("FAST");
    default: return std::string("OFF");
  }
}

// A tidy-up step that failed, named for the message of the deletion.
TavikError unfinished(std::string_view step, const TavikError& error) {
  return TavikError::database(fmt::format("{} ({})", step, database_error_text(error)));
}

// How long a deletion tries to cut the log while another program's read holds it, and how often.
constexpr auto truncation_patience = std::chrono::seconds(1);
// Bounds the number of tries: with a patience of 1000 ms and sleeps of at least 50 ms, the 21st
// try starts at the deadline or later and is the last one.
constexpr auto truncation_retry = std::chrono::milliseconds(50);

// After the commit: the rows are gone whatever happens here, so a failure is told, not returned as one.
std::optional<TavikError> compact(Connection& connection) {
  // VACUUM cannot run inside a transaction, so this must come after the batch's COMMIT.
  if (auto compacted = connection.exec("VACUUM;"); !compacted)
    return unfinished("the database file could not be compacted", compacted.error());
  return std::nullopt;
}

// The log still holds the pages the deleted rows lived in until it is copied back and cut to nothing. That needs
// no room on the disk, so it is tried whatever became of the compaction. Each try holds the connection only for
// itself: while another program's read keeps the log, the program's other writes go on between the tries.
std::optional<TavikError> truncate_log(Db& db) {
  // The locked connection is a temporary inside the lambda, so it is released when the try returns
  // and is not held during the sleep below. A failure to get the lock also comes out as the try's
  // error.
  const auto try_once = [&db]() -> Result<bool> { return TAVIK_TRY(db.lock()).truncate_log(); };
  // Taken from the steady clock, so a change of the system time neither shortens nor stretches the
  // wait.
  const auto give_up = std::chrono::steady_clock::now() + truncation_patience;
  for (;;) {
    const auto truncated = try_once();
    // A real error ends the loop at once; only a result of false, meaning the log could not be cut
    // yet, is tried again.
    if (!truncated) return unfinished("the write-ahead log could not be truncated", truncated.error());
    if (*truncated) return std::nullopt;
    // Checked after a try and not before it, so at least one try is made however long the lock
    // took to get.
    if (std::chrono::steady_clock::now() >= give_up)
      return unfinished("the write-ahead log could not be truncated", TavikError::database("database is busy"));
    std::this_thread::sleep_for(truncation_retry);
  }
}

// One error naming every tidy-up step that did not finish.
std::optional<TavikError> unfinished_steps(const std::optional<TavikError>& first,
                                           const std::optional<TavikError>& second) {
  // With neither step failed, this returns the second value, which is empty as well, so no
  // separate case is needed.
  if (!first) return second;
  if (!second) return first;
  return TavikError::database(fmt::format("{} and {}", database_error_text(*first), database_error_text(*second)));
}

}  // namespace

// ---- JSON forms

void to_json(nlohmann::ordered_json& json, const Session& session) {
  // The ordered form of the JSON type keeps keys in the order they are assigned below. Absent
  // values are written as null rather than left out, so the set of keys is the same for every
  // session.
  json = nlohmann::ordered_json::object();
  json["id"] = session.id;
  json["title"] = session.title ? nlohmann::ordered_json(*session.title) : nullptr;
  json["mode"] = wire_name(session.mode);
  json["startedAt"] = session.started_at;
  json["lastActiveAt"] = session.last_active_at;
  json["endedAt"] = session.ended_at ? nlohmann::ordered_json(*session.ended_at) : nullptr;
  json["messageCount"] = session.message_count;
}

void to_json(nlohmann::ordered_json& json, const StoredMessage& message) {
  const auto optional = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  json = nlohmann::ordered_json::object();
  json["id"] = message.id;
  json["sessionId"] = message.session_id;
  json["role"] = role_wire_name(message.role);
  json["content"] = message.content;
  json["createdAt"] = message.created_at;
  json["provider"] = optional(message.provider);
  json["model"] = optional(message.model);
  json["latencyMs"] = optional(message.latency_ms);
  json["stopReason"] = optional(message.stop_reason);
}

void to_json(nlohmann::ordered_json& json, const TransmissionRecord& record) {
  json = nlohmann::ordered_json::object();
  json["id"] = record.id;
  json["sessionId"] = record.session_id ? nlohmann::ordered_json(*record.session_id) : nullptr;
  json["provider"] = record.provider;
  json["model"] = record.model;
  json["destination"] = record.destination;
  json["contextSources"] = record.context_sources;
  json["payloadPreview"] = record.payload_preview;
  json["bytesSent"] = record.bytes_sent;
  json["createdAt"] = record.created_at;
}

// ---- Sessions

Result<Session> create_session(Db& db, Mode mode) {
  Session session;
  session.id = new_uuid();
  session.mode = mode;
  session.started_at = now_timestamp(db);
  session.last_active_at = now_timestamp(db);
  // The title is bound as NULL, which is what lets title_session_if_untitled fill it in later. The
  // returned session is the one built here, not read back from the table.
  TAVIK_TRY_VOID(run_statement(db, sql::insert_session, [&](Statement& statement) {
    statement.bind_text(1, session.id)
        .bind_null(2)
        .bind_text(3, wire_name(mode))
        .bind_text(4, session.started_at)
        .bind_text(5, session.last_active_at);
  }));
  return session;
}

Result<std::optional<Session>> current_session(Db& db, std::uint32_t idle_minutes) {
  // Widened to 64 bits before multiplying: in 32 bits the product would wrap from 71,582,789
  // minutes on. An idle limit of 30 minutes gives a cutoff 1,800 seconds before now.
  const std::string cutoff = timestamp_seconds_before(db.now(), std::uint64_t{idle_minutes} * 60);
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::current_session));
  rows.bind_text(1, cutoff);
  return next_session_row(rows);
}

Result<Session> current_or_create_session(Db& db, std::uint32_t idle_minutes, Mode mode) {
  // The lookup's read connection is already given back here, so create_session takes the write
  // lock without holding another connection.
  if (auto current = TAVIK_TRY(current_session(db, idle_minutes))) return std::move(*current);
  return create_session(db, mode);
}

Result<std::optional<Session>> find_session(Db& db, std::string_view id) {
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::find_session));
  rows.bind_text(1, id);
  return next_session_row(rows);
}

Result<std::vector<Session>> list_sessions(Db& db, std::uint32_t limit) {
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::list_sessions));
  rows.bind_int(1, limit);
  std::vector<Session> sessions;
  while (auto session = TAVIK_TRY(next_session_row(rows))) sessions.push_back(std::move(*session));
  return sessions;
}

Result<void> rename_session(Db& db, std::string_view id, std::string_view title) {
  // Does not go through run_statement because the count of changed rows has to be read from the
  // same connection while it is still held.
  auto connection = TAVIK_TRY(db.lock());
  auto statement = TAVIK_TRY(connection.prepare(sql::rename_session));
  statement.bind_text(1, id).bind_text(2, title);
  TAVIK_TRY_VOID(statement.run());
  // SQLite counts the rows an UPDATE matched, even if the new title equals the old one, so zero
  // means that no session has this id.
  if (connection.changes() == 0) return fail(session_not_found(id));
  return {};
}

TavikError session_not_found(std::string_view id) { return TavikError::not_found("session " + text::short_prefix(id)); }

Result<bool> session_exists(Db& db, std::string_view id) {
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::session_exists));
  rows.bind_text(1, id);
  // The query selects a constant, so whether a row came back is the whole answer.
  return rows.step();
}

// An id that matches no session is not an error here, unlike in rename_session; end_session and
// touch_session behave the same way.
Result<void> delete_session(Db& db, std::string_view id) {
  return run_statement(db, sql::delete_session, [&](Statement& statement) { statement.bind_text(1, id); });
}

Result<void> end_session(Db& db, std::string_view id) {
  const std::string now = now_timestamp(db);
  return run_statement(db, sql::end_session,
                       [&](Statement& statement) { statement.bind_text(1, id).bind_text(2, now); });
}

Result<void> touch_session(Db& db, std::string_view id) {
  const std::string now = now_timestamp(db);
  return run_statement(db, sql::touch_session,
                       [&](Statement& statement) { statement.bind_text(1, id).bind_text(2, now); });
}

Result<void> title_session_if_untitled(Db& db, std::string_view id, std::string_view question) {
  const std::string title = title_from_question(question);
  // A question that yields no title leaves the session untitled, so a later question can still
  // name it.
  if (title.empty()) return {};
  return run_statement(db, sql::title_session,
                       [&](Statement& statement) { statement.bind_text(1, id).bind_text(2, title); });
}

// ---- Messages

Result<void> insert_message(Db& db, const StoredMessage& message) {
  // The creation time comes from the message itself, whereas usage and transmission rows are
  // stamped with the database's clock when inserted. The content is bound as borrowed text, which
  // holds because the message outlives the statement run inside this call.
  return run_statement(db, sql::insert_message, [&](Statement& statement) {
    statement.bind_text(1, message.id)
        .bind_text(2, message.session_id)
        .bind_text(3, role_wire_name(message.role))
        .bind_borrowed_text(4, message.content)
        .bind_text(5, message.created_at)
        .bind_optional_text(6, message.provider)
        .bind_optional_text(7, message.model)
        .bind_optional_int(8, message.latency_ms)
        .bind_optional_text(9, message.stop_reason);
  });
}

// The result is newest first, as the query orders it; a caller that wants the order of the
// conversation has to reverse it. A limit of 0 gives an empty list.
Result<std::vector<StoredMessage>> recent_messages(Db& db, std::string_view session_id, std::uint32_t limit) {
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::recent_messages));
  rows.bind_text(1, session_id).bind_int(2, limit);
  return query_messages(rows);
}

Result<std::vector<StoredMessage>> session_messages(Db& db, std::string_view session_id) {
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::session_messages));
  rows.bind_text(1, session_id);
  return query_messages(rows);
}

// System messages are left out; for the others only role and content are passed on. A row whose
// role text was not recognised was read as a user message, so it is included.
std::optional<ChatMessage> history_message_for_prompt(const StoredMessage& message) {
  if (message.role == Role::System) return std::nullopt;
  return ChatMessage{message.role, message.content};
}

// ---- Usage

Result<void> insert_usage(Db& db, const UsageRecord& record) {
  const std::string now = now_timestamp(db);
  return run_statement(db, sql::insert_usage, [&](Statement& statement) {
    statement.bind_optional_text(1, record.session_id)
        .bind_optional_text(2, record.message_id)
        .bind_text(3, record.provider)
        .bind_text(4, record.model)
        .bind_optional_int(5, widen(record.prompt_tokens))
        .bind_optional_int(6, widen(record.completion_tokens))
        .bind_optional_int(7, widen(record.total_tokens))
        .bind_optional_int(8, record.latency_ms)
        .bind_text(9, now);
  });
}

// The start must begin with its day as ten characters, since the query cuts the day out of it. For
// "2024-05-01T12:00:00", the days from 2024-05-02 on come from the daily totals, and the rows of
// 2024-05-01 from noon on are added one by one.
Result<UsageSummary> usage_summary(Db& db, std::string_view since) {
  auto connection = TAVIK_TRY(db.read());
  auto row = TAVIK_TRY(connection.prepare(sql::usage_summary));
  row.bind_text(1, since);
  // A sum without grouping gives one row even over empty tables, with COALESCE turning its NULLs
  // into zeros, so an empty history reads as all zeros.
  if (!TAVIK_TRY(row.step())) return UsageSummary{};
  return UsageSummary{
      .requests = TAVIK_TRY(row.integer(0)),
      .prompt_tokens = TAVIK_TRY(row.integer(1)),
      .completion_tokens = TAVIK_TRY(row.integer(2)),
      .total_tokens = TAVIK_TRY(row.integer(3)),
  };
}

std::string_view usage_summary_sql() { return sql::usage_summary; }

// ---- Transmission log

Result<void> insert_transmission(Db& db, const NewTransmission& transmission) {
  // Encoded before the connection is taken, so a list that cannot be encoded fails without
  // touching the database.
  const std::string sources = TAVIK_TRY(encode_context_sources(transmission.context_sources));
  const std::string now = now_timestamp(db);
  return run_statement(db, sql::insert_transmission, [&](Statement& statement) {
    statement.bind_optional_text(1, transmission.session_id)
        .bind_text(2, transmission.provider)
        .bind_text(3, transmission.model)
        .bind_text(4, transmission.destination)
        .bind_text(5, sources)
        .bind_text(6, transmission.payload_preview)
        .bind_int(7, transmission.bytes_sent)
        .bind_text(8, now);
  });
}

Result<std::vector<TransmissionRecord>> query_transmissions(Db& db, std::uint32_t limit) {
  auto connection = TAVIK_TRY(db.read());
  auto rows = TAVIK_TRY(connection.prepare(sql::query_transmissions));
  rows.bind_int(1, limit);
  std::vector<TransmissionRecord> records;
  while (TAVIK_TRY(rows.step())) records.push_back(TAVIK_TRY(read_transmission(rows)));
  return records;
}

Result<void> clear_transmissions(Db& db) {
  return run_statement(db, sql::clear_transmissions, [](Statement&) {});
}

Result<void> prune_transmissions(Db& db, std::uint32_t retention_days) {
  // Widened for the same reason as the idle limit: 32 bits would wrap from 49,711 days on. Keeping
  // 30 days puts the cutoff 2,592,000 seconds back; with 0 days, everything stamped before the
  // present moment goes.
  const std::string cutoff = timestamp_seconds_before(db.now(), std::uint64_t{retention_days} * 86'400);
  return run_statement(db, sql::prune_transmissions, [&](Statement& statement) { statement.bind_text(1, cutoff); });
}

// ---- Everything at once

Result<ClearedHistory> clear_all_history(Db& db) {
  // Declared outside the block so that the outcome of the compaction survives the release of the
  // connection.
  std::optional<TavikError> not_compacted;
  {
    // The block gives the connection back before truncate_log runs, because that function locks it
    // anew for each of its tries.
    auto connection = TAVIK_TRY(db.lock());
    // Has to be read before the next line changes it, or the value restored at the end would be
    // the temporary one.
    const std::string previous = TAVIK_TRY(secure_delete_keyword(connection));
    // Makes SQLite overwrite deleted content with zeros rather than only mark its space as free.
    // If it cannot be switched on, nothing is deleted.
    TAVIK_TRY_VOID(connection.exec("PRAGMA secure_delete = ON"));
    // The result is kept instead of returned at once, because from here on every path must reach
    // the line that restores the setting.
    auto deleted = connection.exec(std::string(sql::clear_all_history));
    if (!deleted) {
      // A statement of the batch, or its COMMIT, failed after BEGIN: the connection must not stay inside the
      // transaction.
      connection.roll_back_quietly();
    } else {
      not_compacted = compact(connection);
    }
    // Later deletions (a single session) go back to the usual cost. Left on, they only cost more, so a failure
    // here changes nothing of what the deletion did.
    if (auto restored = connection.exec("PRAGMA secure_delete = " + previous); !restored)
      log::warn("tavik_lib::db", "db.secure_delete.not_restored", {{"error", restored.error().message()}});
    // Returned only after the rollback and the restore. The log is not truncated in this case, as
    // nothing was deleted.
    if (!deleted) return fail(std::move(deleted).error());
  }
  // The deletion is committed by now, so the call succeeds even if tidying up failed, and the
  // failure travels inside the result. The truncation is tried whether or not the compaction
  // worked, and two failures are joined into one message.
  return ClearedHistory{.tidy_up_failure = unfinished_steps(not_compacted, truncate_log(db))};
}

}  // namespace tavik::db
