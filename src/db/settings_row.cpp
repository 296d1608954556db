/*
 * Keeps the program's settings as one JSON document in a single database row. Loading reads the
 * text, parses it, upgrades old versions and normalises the result, falling back to defaults when
 * there is no row or the text does not parse; a database failure is still returned as an error.
 * Saving turns the settings into text and replaces the row.
 */
#include "db/settings_row.hpp"

#include <exception>
#include <optional>
#include <string>

#include "core/settings_json.hpp"
#include "core/time.hpp"
#include "logging/log.hpp"

namespace tavik::db {
namespace {

constexpr std::string_view settings_key = "app";

constexpr std::string_view select_settings = "SELECT value FROM settings WHERE key = ?1";

// `key` is the primary key, so the first save inserts the row and later ones overwrite it.
constexpr std::string_view upsert_settings = R"sql(INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)
             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at)sql";

// The connection is local to this function, so parsing in `load_settings` happens after it is
// given up.
Result<std::optional<std::string>> read_stored_document(Db& db) {
  auto connection = TAVIK_TRY(db.lock());
  auto row = TAVIK_TRY(connection.prepare(select_settings));
  row.bind_text(1, settings_key);
  if (!TAVIK_TRY(row.step())) return std::nullopt;
  return TAVIK_TRY(row.text(0));
}

}  // namespace

Result<LoadedSettings> load_settings(Db& db) {
  const std::optional<std::string> stored = TAVIK_TRY(read_stored_document(db));
  if (!stored) return LoadedSettings{Settings{}, SettingsOrigin::NothingStored};

  auto document = settings_from_json(*stored);
  if (!document) {
    log::error("tavik_lib::db", "settings.load.corrupt_document_replaced_with_defaults", {{"error", document.error()}});
    return LoadedSettings{Settings{}, SettingsOrigin::Unreadable};
  }
  Settings settings = std::move(*document);
  // Documents older than version 2 start with hiding on blur off, whatever they held.
  if (settings.version <= 1) settings.general.hide_on_blur = false;
  // Follows the upgrade, so a value changed there is normalised as well.
  normalize(settings);
  return LoadedSettings{std::move(settings), SettingsOrigin::Stored};
}

Result<void> save_settings(Db& db, const Settings& settings) {
  std::string text;
  try {
    // An exception becomes an error result before the database is touched, leaving the stored row
    // as it was.
    text = settings_to_json(settings);
  } catch (const std::exception& error) {
    return fail(TavikError::serialization_failed(error.what()));
  }
  const std::string now = format_timestamp(db.now());
  auto connection = TAVIK_TRY(db.lock());
  auto statement = TAVIK_TRY(connection.prepare(upsert_settings));
  statement.bind_text(1, settings_key).bind_text(2, text).bind_text(3, now);
  return statement.run();
}

}  // namespace tavik::db
