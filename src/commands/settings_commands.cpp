/*
 * Reads, replaces and resets the settings document. Updates and resets both end in one save
 * function, which stores the document, makes it live and then brings the listener, hotkeys,
 * overlay and pages into line with it. Only a failed store ends the save with an error; overlay
 * and event failures after it are logged, because the new document is already in force.
 */
#include "commands/settings_commands.hpp"

#include <utility>

#include "commands/bodies.hpp"
#include "commands/hotkeys.hpp"
#include "core/settings_json.hpp"
#include "db/settings_row.hpp"
#include "hotkeys/accelerator.hpp"
#include "logging/log.hpp"

namespace tavik::commands {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::commands";

// Answers the document as stored, which normalising may have made different from the one the
// caller sent.
Answer answer_saved(const Services& services, Settings settings) {
  const auto stored = save_and_apply_settings(services, std::move(settings));
  if (!stored) return Answer::failure(stored.error());
  return Answer::success(settings_to_json(*stored));
}

}  // namespace

Result<Settings> save_and_apply_settings(const Services& services, Settings settings) {
  // Must be taken before the live copy is replaced, or the comparisons below would find no change
  // and skip the hotkeys and the theme.
  const Settings previous = services.state.settings_snapshot();
  // Done before storing, so the database, the live copy, the event and the answer all carry the
  // same values.
  normalize(settings);
  TAVIK_TRY_VOID(db::save_settings(*services.state.db(), settings));
  services.state.replace_settings(settings);

  // Asked under the listening lock, so a start under way that these settings forbid is stopped as well.
  detail::stop_running_listener(services, [&](const std::vector<AudioSource>& sources) {
    // True stops the run. The test uses the new document, not the previous one.
    return !detail::listening_allowed(services.state.privacy(), settings, sources);
  });

  if (previous.hotkeys.toggle_overlay != settings.hotkeys.toggle_overlay ||
      previous.hotkeys.kill_switch != settings.hotkeys.kill_switch)
    bind_hotkeys(services, settings.hotkeys);

  // Window policy and opacity are applied on every save, changed or not; the theme only when it
  // differs.
  if (auto applied = services.overlay->apply_window_policy(settings.privacy.content_protection); !applied)
    log::warn(kLogTarget, "settings.window_policy.failed", {{"error", applied.error().message()}});
  if (auto applied = services.overlay->set_opacity(settings.appearance.opacity); !applied)
    log::warn(kLogTarget, "settings.opacity.failed", {{"error", applied.error().message()}});
  if (previous.appearance.theme != settings.appearance.theme) {
    if (auto themed = services.overlay->apply_theme(settings.appearance.theme); !themed)
      log::warn(kLogTarget, "settings.theme.failed", {{"error", themed.error().message()}});
  }

  if (auto emitted = services.events->emit(kSettingsChangedEvent, settings_to_json(settings)); !emitted)
    log::warn(kLogTarget, "settings.changed_event.failed", {{"error", emitted.error().message()}});
  return settings;
}

namespace detail {

Answer get_settings(const Services& services, const Arguments&) {
  return Answer::success(settings_to_json(services.state.settings_snapshot()));
}

Answer update_settings(const Services& services, const Arguments& arguments) {
  auto settings = arguments.required("settings", read_settings_arg);
  if (!settings) return Answer::refusal(settings.error().text);
  // Both accelerators are checked before anything is saved, so one bad length leaves the old
  // settings fully in place.
  for (const std::string* accelerator : {&settings->hotkeys.toggle_overlay, &settings->hotkeys.kill_switch})
    if (auto checked = hotkeys::check_accelerator_length(*accelerator); !checked)
      return Answer::failure(std::move(checked).error());
  return answer_saved(services, std::move(settings).value());
}

Answer reset_settings(const Services& services, const Arguments&) { return answer_saved(services, Settings{}); }

}  // namespace detail
}  // namespace tavik::commands
