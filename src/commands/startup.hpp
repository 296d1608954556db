#pragma once

#include "db/db.hpp"
#include "db/settings_row.hpp"

namespace tavik::commands {

// Start-up's care of the transmission log, by the document start-up loaded: with the log kept, entries older
// than the retention are deleted; with it off, the whole log is. When the stored document could not be read,
// the defaults in its place are not the user's choice, so the log is left as it is. A failure is logged as
// "startup.prune_transmissions.failed" or "startup.clear_transmissions.failed" and start-up goes on.
void trim_transmission_log_at_startup(db::Db& db, const db::LoadedSettings& loaded);

}  // namespace tavik::commands
