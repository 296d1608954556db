#pragma once

#include <string_view>

#include "commands/services.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

namespace tavik::commands {

inline constexpr std::string_view kSettingsChangedEvent = "settings:changed";

// Makes `settings` the program's document, in this order: normalise it; store it (a failure answers the
// error and changes nothing else); make it the live copy; stop a listening run that uses a source the new
// document turns off, or that would now send audio to a cloud endpoint with cloud AI off; rebind both
// hotkeys when either accelerator text changed; apply the overlay's window policy (a failure is logged);
// emit "settings:changed". The document was stored and applied once this answers it, so a failure to emit
// the event is logged and does not fail the save. Answers the normalised document.
Result<Settings> save_and_apply_settings(const Services& services, Settings settings);

}  // namespace tavik::commands
