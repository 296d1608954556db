#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"

// The controls that act at once, without a settings save: the kill switch and the timed pause, the one gate
// every AI request and capture passes, and the live status both windows show.
namespace tavik::privacy {

inline constexpr std::string_view kChangedEvent = "privacy:changed";

// The kill switch and the end of the pause. Never stored: a restart releases both. Lock-free: every change is
// one atomic store, so command handlers, tray, hotkeys and background tasks may all use it at once.
class PrivacyState {
 public:
  explicit PrivacyState(Clock clock = system_clock());

  // Engages the kill switch and ends a pause (a reader between the two stores sees both, which the gate
  // refuses anyway).
  void engage_kill_switch();
  // Releases the kill switch; a pause recorded while it was engaged takes effect if it has not run out.
  void release_kill_switch();
  // Pauses until `seconds` from now, replacing any pause. The end saturates at the last instant a timestamp
  // can show (9999-12-31T23:59:59.999Z) instead of overflowing.
  void pause_for(std::uint64_t seconds);
  void resume();

  bool kill_switch_engaged() const { return kill_switch_.load(); }
  // The end of the pause in milliseconds since the epoch; 0 for none. It may lie in the past.
  std::int64_t paused_until_ms() const { return paused_until_ms_.load(); }
  // Paused until a moment still ahead; a pause thus ends by itself.
  bool is_paused() const;
  std::int64_t now_ms() const;

 private:
  Clock clock_;
  std::atomic<std::int64_t> paused_until_ms_{0};
  std::atomic<bool> kill_switch_{false};
};

// The live privacy status as both windows show it. `paused_until` is the pause's end as a timestamp
// ("2024-05-01T09:30:00.250Z") while a pause runs.
struct PrivacyStatus {
  bool kill_switch_engaged = false;
  std::optional<std::string> paused_until;
  bool cloud_ai = false;
  bool microphone = false;
  bool system_audio = false;
  bool screen_capture = false;
  bool clipboard = false;
  bool memory = false;
  bool content_protection = false;
  bool redact_secrets = false;
  ProviderId active_provider = ProviderId::Groq;
  bool provider_is_local = false;
  friend bool operator==(const PrivacyStatus&, const PrivacyStatus&) = default;
};

// Whether a base URL points at this machine: its host, as libcurl's URL parser sees it (a URL without a
// scheme is read as http), is "localhost", "127.0.0.1", "0.0.0.0" or "[::1]" in any letter case. A URL that
// carries user information is never local; neither is anything that does not parse.
bool is_local_base_url(std::string_view base_url);

// The mock provider always; the OpenAI-compatible provider when its base URL is local; never Groq or xAI.
bool provider_is_local(const Settings& settings);

// Whether an AI request or a capture may start. Refusals, first match wins: kill switch, pause, then cloud AI
// off while the active provider is not local. Each is a privacy-blocked error; nothing is logged.
Result<void> gate(const PrivacyState& state, const Settings& settings);

// The status from the live state and a settings copy. `content_protection_supported` is the platform's
// capability: the status claims protection only when the setting asks for it and the machine can give it.
PrivacyStatus status(const PrivacyState& state, const Settings& settings, bool content_protection_supported);

nlohmann::ordered_json to_json(const PrivacyStatus& status);
std::string serialize(const PrivacyStatus& status);

// Sends "privacy:changed" with the status; the sink's error when it cannot.
Result<void> emit_changed(EventSink& sink, const PrivacyStatus& status);

// Builds the status from the state and a settings snapshot and sends it; a failure to send is ignored, as the
// tray and hotkey handlers that call it have nobody to tell.
void publish_status(EventSink& sink, const PrivacyState& state, const Settings& snapshot,
                    bool content_protection_supported);

}  // namespace tavik::privacy
