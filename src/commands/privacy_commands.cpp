#include <algorithm>
#include <cstdint>

#include "commands/bodies.hpp"
#include "secrets/key_store.hpp"

namespace tavik::commands::detail {
namespace {

constexpr std::uint64_t kMaxPauseMinutes = 1440;

// A key operation that may wait on one of the keyring's dialogs tells the windows which, so the key row can
// say what Tavik waits for, and is called off when its task is stopped.
secrets::DialogWait dialog_wait(const Services& services, std::stop_token stop) {
  return secrets::DialogWait{.on_dialog =
                                 [events = services.events](std::optional<secrets::KeyringDialog> dialog) {
                                   (void)events->emit(secrets::kDialogEvent, secrets::dialog_payload(dialog));
                                 },
                             .stop = std::move(stop)};
}

// The common tail of the four privacy commands: tell every window the new status (a failure to tell them
// changes nothing here) and answer the same status.
Answer publish_and_answer_status(const Services& services) {
  const privacy::PrivacyStatus status = current_privacy_status(services);
  (void)privacy::emit_changed(*services.events, status);
  return Answer::success(privacy::serialize(status));
}

}  // namespace

privacy::PrivacyStatus current_privacy_status(const Services& services) {
  return privacy::status(services.state.privacy(), services.state.settings_snapshot(),
                         services.capabilities.content_protection);
}

void stop_running_listener(const Services& services, const ListeningFilter& forbidden) {
  if (!services.state.stop_listening(forbidden)) return;
  (void)emit(*services.events, ListenUpdate{listen_update::Stopped{"stopped"}});
}

Answer cancel_turn(const Services& services, const Arguments&) {
  const auto turn_id = services.state.cancel_turn();
  return json_answer(turn_id ? nlohmann::ordered_json(*turn_id) : nlohmann::ordered_json(nullptr));
}

Answer engage_kill_switch(const Services& services, const Arguments&) {
  services.state.privacy().engage_kill_switch();
  (void)services.state.cancel_turn();
  stop_running_listener(services);
  (void)services.overlay->hide();
  return publish_and_answer_status(services);
}

Answer release_kill_switch(const Services& services, const Arguments&) {
  services.state.privacy().release_kill_switch();
  return publish_and_answer_status(services);
}

Answer pause_tavik(const Services& services, const Arguments& arguments) {
  const auto minutes = arguments.required("minutes", json::read_u64);
  if (!minutes) return Answer::refusal(minutes.error().text);
  // One minute to one day; 0 counts as one minute.
  const std::uint64_t bounded = std::clamp<std::uint64_t>(*minutes, 1, kMaxPauseMinutes);
  services.state.privacy().pause_for(bounded * 60);
  (void)services.state.cancel_turn();
  stop_running_listener(services);
  return publish_and_answer_status(services);
}

Answer resume_tavik(const Services& services, const Arguments&) {
  services.state.privacy().resume();
  return publish_and_answer_status(services);
}

Answer key_statuses(const Services& services, const Arguments&) {
  return json_answer(secrets::to_json(secrets::key_statuses(services.state.secrets_service())));
}

Answer set_api_key(const Services& services, const Arguments& arguments, std::stop_token stop) {
  const auto provider = read_provider_arg(arguments);
  if (!provider) return Answer::refusal(provider.error().text);
  const auto key = arguments.required("key", json::read_string);
  if (!key) return Answer::refusal(key.error().text);
  return answer(
      secrets::set_api_key(services.state.secrets_service(), *provider, *key, dialog_wait(services, std::move(stop))));
}

Answer clear_api_key(const Services& services, const Arguments& arguments, std::stop_token stop) {
  const auto provider = read_provider_arg(arguments);
  if (!provider) return Answer::refusal(provider.error().text);
  return answer(
      secrets::delete_api_key(services.state.secrets_service(), *provider, dialog_wait(services, std::move(stop))));
}

Answer unlock_keyring(const Services& services, const Arguments&, std::stop_token stop) {
  return answer(secrets::unlock_keyring(services.state.secrets_service(), dialog_wait(services, std::move(stop))));
}

}  // namespace tavik::commands::detail
