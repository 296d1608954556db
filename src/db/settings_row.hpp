#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "db/db.hpp"

namespace tavik::db {

// Where the settings document the program runs with came from.
enum class SettingsOrigin : std::uint8_t {
  NothingStored,  // no row yet: the defaults
  Stored,         // the stored document, upgraded and normalised
  Unreadable,     // the stored text did not read: the defaults, with the stored text left as it was
};

struct LoadedSettings {
  Settings settings;
  SettingsOrigin origin = SettingsOrigin::NothingStored;
};

// Reads the stored settings document for start-up. Nothing is written back: an unreadable document is
// logged and replaced by the defaults for this run only, and an upgraded one is stored by the next save.
// Start-up must not act on the defaults of an unreadable document as if the user had chosen them (for
// example by pruning the transmission log with them), which is why the origin is returned.
Result<LoadedSettings> load_settings(Db& db);

// Stores a normalised document under "app" with the current time as its update time.
Result<void> save_settings(Db& db, const Settings& settings);

}  // namespace tavik::db
