/*
 * Decides whether AI requests and captures may run, and reports the same facts as a status that
 * goes out as JSON. Settings arrive as a parameter on each call, while the kill switch and the
 * pause live in PrivacyState as two separate atomics, so a reader can see one change before the
 * other. The gate and the status both read that state and both depend on provider_is_local, which
 * for the OpenAI-compatible provider has libcurl parse the base URL. That parse is the costly
 * step, so its last result is kept per thread.
 */
#include "privacy/privacy.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "core/payloads.hpp"
#include "core/time.hpp"
#include "libcurl/functions.hpp"
#include "logging/log.hpp"

namespace tavik::privacy {
namespace {

constexpr std::string_view kTarget = "tavik_lib::privacy";

// Holds the function table by pointer, so the table must outlive the handle. unique_ptr skips the
// call for a null handle.
struct CurlUrlDeleter {
  const libcurl::Functions* curl = nullptr;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
// libcurl allocates the text that url_get hands out, so it has to go back through libcurl's own
// free and not through delete.
struct CurlTextDeleter {
  const libcurl::Functions* curl = nullptr;
  void operator()(char* text) const { curl->free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The part of the parsed URL, or none when the URL has no such part.
std::optional<std::string> url_part(const libcurl::Functions& curl, CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // A part the URL lacks comes back as an error code, which turns into none here, so callers can
  // test for presence alone.
  if (curl.url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  const CurlText text(raw, CurlTextDeleter{&curl});
  if (text == nullptr) return std::nullopt;
  return std::string(text.get());
}

// Changes only the bytes A to Z, whatever the locale; the bytes of a non-ASCII host pass through
// as they are.
std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

PrivacyState::PrivacyState(Clock clock) : clock_(std::move(clock)) {}

std::int64_t PrivacyState::now_ms() const {
  // Rounds down on both sides of the epoch: half a millisecond before it gives -1, where a plain
  // cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

void PrivacyState::engage_kill_switch() {
  // The switch goes on before the pause is cleared. In the other order, a reader between the two
  // stores could find neither one and the gate would let a request through.
  kill_switch_.store(true);
  paused_until_ms_.store(0);
  log::warn(kTarget, "privacy.kill_switch.engaged");
}

void PrivacyState::release_kill_switch() {
  kill_switch_.store(false);
  log::info(kTarget, "privacy.kill_switch.released");
}

void PrivacyState::pause_for(std::uint64_t seconds) {
  const std::int64_t now = now_ms();
  // Compare before multiplying so neither the product nor the sum can overflow.
  const auto room_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(latest_timestamp_millis - now, 0));
  // With 2500 ms of room, room_ms / 1000 is 2: a pause of 2 seconds ends at now + 2000, while 3
  // seconds takes the latest timestamp. Zero seconds stores now itself, which is_paused already
  // counts as over.
  const std::int64_t until =
      seconds > room_ms / 1000 ? latest_timestamp_millis : now + static_cast<std::int64_t>(seconds) * 1000;
  paused_until_ms_.store(until);
  log::info(kTarget, "privacy.paused", {{"seconds", seconds}});
}

void PrivacyState::resume() {
  paused_until_ms_.store(0);
  log::info(kTarget, "privacy.resumed");
}

bool PrivacyState::is_paused() const {
  // Loaded once, so both comparisons use the same value even if another thread changes the pause
  // in between. The end is exclusive: with an end of 5000 the pause holds at 4999 and is over at
  // 5000.
  const std::int64_t until = paused_until_ms();
  return until > 0 && now_ms() < until;
}

namespace {

bool parses_to_local_host(std::string_view base_url) {
  // libcurl reads C strings: text after a NUL would be silently dropped, so such a URL is not trusted.
  if (base_url.empty() || base_url.find('\0') != std::string_view::npos) return false;
  // Without the library nothing reaches any provider; the URL counts as remote, as one that does not parse.
  const auto loaded = libcurl::functions();
  if (!loaded) return false;
  const libcurl::Functions& curl = **loaded;
  const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl.url(), CurlUrlDeleter{&curl});
  if (url == nullptr) return false;
  const std::string text(base_url);
  // Guessing the scheme lets a bare "localhost:8080" parse, and the second flag accepts schemes
  // this libcurl cannot transfer, since only the host matters here.
  if (curl.url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  // "http://localhost:80@example.com" has user information and a remote host; any user part disqualifies.
  if (url_part(curl, url.get(), CURLUPART_USER) || url_part(curl, url.get(), CURLUPART_PASSWORD) ||
      url_part(curl, url.get(), CURLUPART_OPTIONS))
    return false;
  const auto host = url_part(curl, url.get(), CURLUPART_HOST);
  if (!host) return false;
  static constexpr std::array<std::string_view, 4> local_hosts{"localhost", "127.0.0.1", "0.0.0.0", "[::1]"};
  // The whole host must match, so "localhost.example.com" is remote. The host is lowered first
  // because the list is in lower case: "LocalHost" matches too.
  return std::ranges::find(local_hosts, ascii_lower(*host)) != local_hosts.end();
}

}  // namespace

bool is_local_base_url(std::string_view base_url) {
  // The gate and the status ask on every request and every check of the windows, nearly always about the same
  // URL, while parsing it costs far more than both: each thread keeps its last answer.
  thread_local std::string last_url;
  thread_local bool last_answer = false;
  thread_local bool known = false;
  // A hit needs exactly the same bytes as the last call on this thread. `known` keeps the empty
  // initial string from passing for a remembered URL.
  if (known && last_url == base_url) return last_answer;
  const bool answer = parses_to_local_host(base_url);
  last_url.assign(base_url);
  last_answer = answer;
  known = true;
  return answer;
}

bool provider_is_local(const Settings& settings) {
  switch (settings.providers.active) {
    case ProviderId::Mock: return true;
    case ProviderId::OpenAiCompatible: return is_local_base_url(settings.providers.openai_compatible.base_url);
    case ProviderId::Groq:
    case ProviderId::Xai: return false;
  }
  // Reached only by a value outside the enumerators, which counts as remote.
  return false;
}

// The provider is looked at only when cloud AI is off, so with it on no URL is parsed here.
Result<void> gate(const PrivacyState& state, const Settings& settings) {
  if (state.kill_switch_engaged())
    return fail(TavikError::privacy_blocked("Kill switch is on. AI requests and capture are stopped."));
  if (state.is_paused()) return fail(TavikError::privacy_blocked("Tavik is paused. Resume to ask again."));
  if (!settings.privacy.cloud_ai_enabled && !provider_is_local(settings))
    return fail(TavikError::privacy_blocked(
        "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider."));
  return {};
}

PrivacyStatus status(const PrivacyState& state, const Settings& settings, bool content_protection_supported) {
  const bool killed = state.kill_switch_engaged();
  // One load serves both the paused flag and the timestamp below, so the two agree; calling
  // is_paused would load the value a second time.
  const std::int64_t until = state.paused_until_ms();
  const bool paused = until > 0 && state.now_ms() < until;
  const bool held = killed || paused;
  const bool local = provider_is_local(settings);
  const PrivacySettings& privacy = settings.privacy;
  PrivacyStatus out;
  out.kill_switch_engaged = killed;
  if (paused) out.paused_until = format_timestamp(until);
  // False for a local provider even when the setting is on, so a false value here does not mean
  // that the gate refuses requests.
  out.cloud_ai = privacy.cloud_ai_enabled && !held && !local;
  out.microphone = privacy.microphone_enabled && !held;
  out.system_audio = privacy.system_audio_enabled && !held;
  out.screen_capture = privacy.screen_capture_enabled && !held;
  out.clipboard = privacy.clipboard_enabled && !held;
  // Only the kill switch turns memory off; a pause leaves it as the setting has it.
  out.memory = privacy.memory_enabled && !killed;
  out.content_protection = privacy.content_protection && content_protection_supported;
  out.redact_secrets = privacy.redact_secrets;
  out.active_provider = settings.providers.active;
  out.provider_is_local = local;
  return out;
}

nlohmann::ordered_json to_json(const PrivacyStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["killSwitchEngaged"] = status.kill_switch_engaged;
  // Without a pause the key stays in the object with a null value.
  json["pausedUntil"] = status.paused_until ? nlohmann::ordered_json(*status.paused_until) : nullptr;
  json["cloudAi"] = status.cloud_ai;
  json["microphone"] = status.microphone;
  json["systemAudio"] = status.system_audio;
  json["screenCapture"] = status.screen_capture;
  json["clipboard"] = status.clipboard;
  json["memory"] = status.memory;
  json["contentProtection"] = status.content_protection;
  json["redactSecrets"] = status.redact_secrets;
  serialize_field(json, "activeProvider", status.active_provider);
  json["providerIsLocal"] = status.provider_is_local;
  return json;
}

std::string serialize(const PrivacyStatus& status) { return dump_compact(to_json(status)); }

Result<void> emit_changed(EventSink& sink, const PrivacyStatus& status) {
  std::string payload;
  // An exception while the JSON is built or dumped becomes an error result, so the caller handles
  // it like a failed send, and nothing is emitted.
  try {
    payload = serialize(status);
  } catch (const std::exception& error) {
    return fail(TavikError::serialization_failed(error.what()));
  }
  return sink.emit(kChangedEvent, std::move(payload));
}

void publish_status(EventSink& sink, const PrivacyState& state, const Settings& snapshot,
                    bool content_protection_supported) {
  (void)emit_changed(sink, status(state, snapshot, content_protection_supported));
}

}  // namespace tavik::privacy
