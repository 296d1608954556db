#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chat.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "db/db.hpp"

namespace tavik::db {

// A row of `sessions` with its message count.
struct Session {
  std::string id;
  std::optional<std::string> title;
  Mode mode = Mode::General;
  std::string started_at;
  std::string last_active_at;
  std::optional<std::string> ended_at;
  std::int64_t message_count = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

// A row of `messages`. The caller sets `id` and `created_at` before storing one.
struct StoredMessage {
  std::string id;
  std::string session_id;
  Role role = Role::User;
  std::string content;
  std::string created_at;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string> stop_reason;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// The token usage of one answer.
struct UsageRecord {
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::string provider;
  std::string model;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::int64_t> latency_ms;
};

// The request count and token sums over a period; zeros when there is nothing to count.
struct UsageSummary {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

// What is recorded about one request before it is sent.
struct NewTransmission {
  std::optional<std::string> session_id;
  std::string provider;
  std::string model;
  std::string destination;
  std::string payload_preview;
  std::vector<std::string> context_sources;
  std::int64_t bytes_sent = 0;
};

// A row of `transmission_log`.
struct TransmissionRecord {
  std::int64_t id = 0;
  std::optional<std::string> session_id;
  std::string provider;
  std::string model;
  std::string destination;
  std::vector<std::string> context_sources;
  std::string payload_preview;
  std::int64_t bytes_sent = 0;
  std::string created_at;
  friend bool operator==(const TransmissionRecord&, const TransmissionRecord&) = default;
};

// The JSON forms the pages read: camelCase members in a fixed order, null for an absent value.
void to_json(nlohmann::ordered_json& json, const Session& session);
void to_json(nlohmann::ordered_json& json, const StoredMessage& message);
void to_json(nlohmann::ordered_json& json, const TransmissionRecord& record);

// ---- Sessions

// A new untitled session in `mode`, started and active now.
Result<Session> create_session(Db& db, Mode mode);
// The open session most recently active within the last `idle_minutes`, if any.
Result<std::optional<Session>> current_session(Db& db, std::uint32_t idle_minutes);
// `current_session`, else a new session in `mode`. Two separate lock holds, so not atomic.
Result<Session> current_or_create_session(Db& db, std::uint32_t idle_minutes, Mode mode);
// The session with this id, ended or not; none when there is no such session.
Result<std::optional<Session>> find_session(Db& db, std::string_view id);
// Up to `limit` sessions, most recently active first.
Result<std::vector<Session>> list_sessions(Db& db, std::uint32_t limit);
// Fails with not-found "session {id}" when no session has that id.
Result<void> rename_session(Db& db, std::string_view id, std::string_view title);
// "Not found: session {id}", quoting no more than the start of a long identifier.
TavikError session_not_found(std::string_view id);
Result<bool> session_exists(Db& db, std::string_view id);
// Takes the session's messages along and detaches its usage rows; an unknown id is not an error.
Result<void> delete_session(Db& db, std::string_view id);
// Marks the session ended now unless it already is; an unknown id is not an error.
Result<void> end_session(Db& db, std::string_view id);
Result<void> touch_session(Db& db, std::string_view id);
// Titles an untitled session after the question: its words joined by single spaces, cut to 60 characters.
Result<void> title_session_if_untitled(Db& db, std::string_view id, std::string_view question);

// The title a question gives a session: its words (split at every Unicode White_Space character) joined by
// single spaces, cut to its first 60 characters (Unicode scalar values; a malformed byte counts as one and is
// kept). Empty when the question has no words.
std::string title_from_question(std::string_view question);

// ---- Messages

Result<void> insert_message(Db& db, const StoredMessage& message);
// The newest `limit` messages of a session, newest first; equal times in reverse insertion order.
Result<std::vector<StoredMessage>> recent_messages(Db& db, std::string_view session_id, std::uint32_t limit);
// Every message of a session, oldest first; equal times in insertion order.
Result<std::vector<StoredMessage>> session_messages(Db& db, std::string_view session_id);

// A stored message as the model sees it in a prompt; system rows are left out.
std::optional<ChatMessage> history_message_for_prompt(const StoredMessage& message);

// ---- Usage

Result<void> insert_usage(Db& db, const UsageRecord& record);
// Totals over the usage rows created at or after the timestamp `since` (compared as text).
Result<UsageSummary> usage_summary(Db& db, std::string_view since);
// The query `usage_summary` runs, with `since` as its one parameter: for checking how SQLite plans it.
std::string_view usage_summary_sql();

// ---- Transmission log

Result<void> insert_transmission(Db& db, const NewTransmission& transmission);
// The newest `limit` rows, newest first.
Result<std::vector<TransmissionRecord>> query_transmissions(Db& db, std::uint32_t limit);
Result<void> clear_transmissions(Db& db);
// Deletes the rows created more than `retention_days` × 86400 seconds ago.
Result<void> prune_transmissions(Db& db, std::uint32_t retention_days);

// ---- Everything at once

// A deletion of all history whose rows are gone.
struct ClearedHistory {
  // Set when the file could not be compacted or its write-ahead log truncated afterwards, so that deleted text
  // may remain on disk until the next deletion: a database error saying which steps did not finish.
  std::optional<TavikError> tidy_up_failure;
};

// Deletes every message, session, usage row and transmission in one transaction, with secure deletion on, then
// compacts the file and truncates the write-ahead log, so that the deleted text does not survive on disk. The
// settings row is kept. The log is truncated even when the compaction failed; while another program's read holds
// it, the truncation is tried again for a second, never holding the connection between tries. An error means that
// nothing was deleted (the transaction was rolled back, or never began); once it committed, the answer is a
// `ClearedHistory`, which tells a tidy-up that did not finish.
Result<ClearedHistory> clear_all_history(Db& db);

}  // namespace tavik::db
