/*
 * Applies the loaded privacy settings to the transmission log, by pruning it, clearing it or
 * leaving it alone.
 */
#include "commands/startup.hpp"

#include "db/history.hpp"
#include "logging/log.hpp"

namespace tavik::commands {

void trim_transmission_log_at_startup(db::Db& db, const db::LoadedSettings& loaded) {
  if (loaded.origin == db::SettingsOrigin::Unreadable) return;
  const PrivacySettings& privacy = loaded.settings.privacy;
  if (privacy.keep_transmission_log) {
    if (auto pruned = db::prune_transmissions(db, privacy.transmission_log_retention_days); !pruned)
      log::warn("tavik_lib", "startup.prune_transmissions.failed", {{"error", pruned.error().message()}});
    // Leaves even after a failed prune; falling through would clear a log the user chose to keep.
    return;
  }
  if (auto cleared = db::clear_transmissions(db); !cleared)
    log::warn("tavik_lib", "startup.clear_transmissions.failed", {{"error", cleared.error().message()}});
}

}  // namespace tavik::commands
