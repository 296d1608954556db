#include "app/desktop.hpp"

#include "core/payloads.hpp"
#include "privacy/privacy.hpp"

namespace tavik {

Result<void> ShellEventSink::emit(std::string_view event, std::string payload_json) {
  return shell_.emit(event, payload_json);
}

void stop_listening(const Desktop& desktop) {
  if (!desktop.state.replace_listener(nullptr)) return;
  (void)tavik::emit(desktop.events, ListenUpdate{listen_update::Stopped{"stopped"}});
}

void publish_privacy_status(const Desktop& desktop, const Settings& snapshot) {
  privacy::publish_status(desktop.events, desktop.state.privacy(), snapshot, desktop.content_protection_supported);
}

}  // namespace tavik
