#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "commands/bodies.hpp"
#include "secrets/key_store.hpp"

namespace tavik::commands::detail {
namespace {

constexpr std::uint64_t kMaxPauseMinutes = 1440;

// Runs a key operation that may wait on one of the keyring's dialogs: the windows are told which, so the key
// row can say what Tavik waits for, and the operation is called off when its task is stopped. That the wait is
// over is told only once the whole operation has returned, so that a window that re-reads the key statuses then
// finds the entry written or removed, not the state from before.
template <class Operation>
Answer answer_after_dialogs(const Services& services, std::stop_token stop, Operation operation) {
  bool dialog_shown = false;  // the operation calls back on this thread, within the call below
  const secrets::DialogWait wait{.on_dialog =
                                     [&](std::optional<secrets::KeyringDialog> dialog) {
                                       if (!dialog) return;
                                       dialog_shown = true;
                                       (void)services.events->emit(secrets::kDialogEvent,
                                                                   secrets::dialog_payload(dialog));
                                     },
                                 .stop = std::move(stop)};
  auto result = operation(wait);
  if (dialog_shown) (void)services.events->emit(secrets::kDialogEvent, secrets::dialog_payload(std::nullopt));
  return answer(std::move(result));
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

Answer key_statuses(const Services& services, const Arguments&, std::stop_token stop) {
  return json_answer(secrets::to_json(secrets::key_statuses(services.state.secrets_service(), std::move(stop))));
}

Answer set_api_key(const Services& services, const Arguments& arguments, std::stop_token stop) {
  const auto provider = read_provider_arg(arguments);
  if (!provider) return Answer::refusal(provider.error().text);
  const auto key = arguments.required("key", json::read_string);
  if (!key) return Answer::refusal(key.error().text);
  return answer_after_dialogs(services, std::move(stop), [&](const secrets::DialogWait& wait) {
    return secrets::set_api_key(services.state.secrets_service(), *provider, *key, wait);
  });
}

Answer clear_api_key(const Services& services, const Arguments& arguments, std::stop_token stop) {
  const auto provider = read_provider_arg(arguments);
  if (!provider) return Answer::refusal(provider.error().text);
  return answer_after_dialogs(services, std::move(stop), [&](const secrets::DialogWait& wait) {
    return secrets::delete_api_key(services.state.secrets_service(), *provider, wait);
  });
}

Answer unlock_keyring(const Services& services, const Arguments&, std::stop_token stop) {
  return answer_after_dialogs(services, std::move(stop), [&](const secrets::DialogWait& wait) {
    return secrets::unlock_keyring(services.state.secrets_service(), wait);
  });
}

}  // namespace tavik::commands::detail
