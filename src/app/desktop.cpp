#include "app/desktop.hpp"

#include <utility>

#include "core/payloads.hpp"
#include "privacy/privacy.hpp"

namespace tavik {

Result<void> ShellEventSink::emit(std::string_view event, std::string payload_json) {
  // Every payload given to an event sink comes from this program's own serializer.
  return shell_.emit_serialized(event, std::move(payload_json));
}

void stop_listening(const Desktop& desktop) {
  if (!desktop.state.stop_listening()) return;
  (void)tavik::emit(desktop.events, ListenUpdate{listen_update::Stopped{"stopped"}});
}

void publish_privacy_status(const Desktop& desktop, const Settings& snapshot) {
  privacy::publish_status(desktop.events, desktop.state.privacy(), snapshot, desktop.content_protection_supported);
}

}  // namespace tavik
