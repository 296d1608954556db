#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/listener.hpp"
#include "commands/bodies.hpp"
#include "commands/listen_forwarder.hpp"
#include "core/text.hpp"
#include "db/history.hpp"
#include "secrets/key_store.hpp"

namespace tavik::commands::detail {
namespace {

constexpr std::string_view kDefaultTranscriptionModel = "whisper-large-v3-turbo";

// The segmentation every source of a run uses; only the sensitivity is the user's.
audio::SegmenterConfig segmenter_config(const Settings& settings) {
  return audio::SegmenterConfig{.frame_samples = 480,
                                .onset_frames = 5,
                                .hangover_frames = 23,
                                .max_frames = 990,
                                .preroll_frames = 10,
                                .min_threshold = 0.006F,
                                .sensitivity = settings.listen.speech_sensitivity};
}

// The speech endpoint's base URL: the active provider's. The mock provider has none.
Result<std::string> speech_base_url(const Settings& settings) {
  switch (settings.providers.active) {
    case ProviderId::Groq: return settings.providers.groq.base_url;
    case ProviderId::Xai: return settings.providers.xai.base_url;
    case ProviderId::OpenAiCompatible: return settings.providers.openai_compatible.base_url;
    case ProviderId::Mock: break;
  }
  return fail(TavikError::provider_unconfigured("Mock", "this provider cannot transcribe audio"));
}

std::optional<std::string> unless_blank(const std::string& text) {
  if (text::is_blank(text)) return std::nullopt;
  return text;
}

// A session named by the caller must exist before any device opens.
Result<void> check_session_exists(db::Db& db, const std::string& session_id) {
  const std::optional<db::Session> found = TAVIK_TRY(db::find_session(db, session_id));
  if (!found) return fail(db::session_not_found(session_id));
  return {};
}

bool source_enabled(AudioSource source, const PrivacySettings& privacy) {
  return source == AudioSource::SystemAudio ? privacy.system_audio_enabled : privacy.microphone_enabled;
}

// The answer of a start that a stop overtook: the status as it is now, which is not listening unless a later
// start has stored its run meanwhile. The user asked for the stop last, so it is no failure.
ListeningStatus overtaken_start(const AppState& state) { return state.listening_status(); }

Result<ListeningStatus> start_listening_run(const Services& services, std::optional<std::string> session_id,
                                            std::stop_token made, std::stop_token exiting) {
  AppState& state = services.state;
  const Settings settings = state.settings_snapshot();
  TAVIK_TRY_VOID(privacy::gate(state.privacy(), settings));
  if (state.is_listening()) return state.listening_status();

  std::vector<AudioSource> sources =
      enabled_sources(settings.privacy.microphone_enabled, settings.privacy.system_audio_enabled);
  if (sources.empty()) {
    return fail(TavikError::privacy_blocked(
        "No audio source is enabled. Turn on system audio or the microphone in Settings, Privacy."));
  }
  std::string base_url = TAVIK_TRY(speech_base_url(settings));
  if (session_id) TAVIK_TRY_VOID(check_session_exists(*state.db(), *session_id));
  std::optional<std::string> key;
  {
    // A stop of listening, or the exit, ends a read that the keyring holds.
    std::stop_source given_up;
    const std::stop_callback give_up_on_stop(made, [&given_up] { given_up.request_stop(); });
    const std::stop_callback give_up_on_exit(exiting, [&given_up] { given_up.request_stop(); });
    auto read = secrets::read_key(state.secrets_service(), settings.providers.active, given_up.get_token());
    if (!read && exiting.stop_requested()) return fail(TavikError::cancelled());
    if (!read && made.stop_requested()) return overtaken_start(state);
    if (!read) return fail(std::move(read).error());
    key = std::move(*read);
  }

  // Asked again under the lock every stop takes, when the start registers and when it stores its run: the
  // settings may have changed while the key was read or the devices opened, before a stop could reach it.
  const ListeningCheck allowed = [&state](const std::vector<AudioSource>& capturing) {
    return listening_allowed(state.privacy(), state.settings_snapshot(), capturing);
  };

  // Registered before any device opens: from here on every stop reaches this start.
  const auto run = std::make_shared<audio::listener::ListeningRun>();
  std::optional<ListeningStart> start =
      TAVIK_TRY(state.begin_listening(run, sources, allowed, std::move(made), exiting));
  if (!start) {
    if (exiting.stop_requested()) return fail(TavikError::cancelled());
    return overtaken_start(state);
  }

  auto [updates, receiver] = audio::listener::listen_update_channel();
  audio::listener::ListenerConfig config{
      .sources = std::move(sources),
      .base_url = std::move(base_url),
      .api_key = key.value_or(""),
      .model = text::is_blank(settings.listen.transcription_model) ? std::string(kDefaultTranscriptionModel)
                                                                   : settings.listen.transcription_model,
      .language = unless_blank(settings.listen.language),
      .prompt = unless_blank(settings.listen.context_prompt),
      .clean_up_audio = settings.listen.noise_reduction,
      .segmenter = segmenter_config(settings),
      .uploads = audio::UploadPolicy{.privacy = state.turn_context().privacy,
                                     .settings = [&state] { return state.settings_snapshot(); },
                                     .db = state.db(),
                                     .provider = settings.providers.active},
  };
  auto announced = audio::listener::start(*run, std::move(config), std::move(updates), services.audio, exiting);
  if (!announced) {
    if (exiting.stop_requested()) return fail(TavikError::cancelled());
    if (start->overtaken()) return overtaken_start(state);
    return fail(std::move(announced).error());
  }

  if (!session_id) {
    // On failure the run is stopped as it goes, after the start has given up its place.
    auto session = db::current_or_create_session(*state.db(), settings.general.session_idle_timeout_minutes,
                                                 settings.general.default_mode);
    if (!session) return fail(std::move(session).error());
    session_id = std::move(session->id);
  }

  // The last look, under the lock every stop takes: a change made before a stop could act (the kill switch, a
  // pause, a source or cloud AI turned off) keeps the run from being stored, and the windows hear `started`
  // before the `stopped` of any stop that comes after.
  const Result<bool> stored = start->publish(allowed, [&services, &announced] {
    for (const ListenUpdate& update : *announced) (void)emit(*services.events, update);
  });
  if (!stored) return fail(stored.error());
  if (!*stored) return overtaken_start(state);

  (void)state.tasks().spawn(
      [services, receiver = std::move(receiver), session = std::move(*session_id)](std::stop_token stop) mutable {
        forward_listen_updates(services, std::move(receiver), std::move(session), std::move(stop));
      });

  ListeningStatus status = state.listening_status();
  (void)privacy::emit_changed(*services.events, current_privacy_status(services));
  return status;
}

}  // namespace

// A task, since the sound server may take its time, or never answer; `stop` (the exit) ends its waits at once.
Answer audio_devices(const Services& services, const Arguments&, std::stop_token stop) {
  const std::unique_ptr<audio::AudioBackend> backend = audio::listener::make_backend(services.audio, stop);
  audio::Described<std::vector<audio::capture::SourceDevice>> found = audio::capture::audio_devices(*backend);
  if (stop.stop_requested()) return Answer::failure(TavikError::cancelled());
  // Devices the server did not tell of are not known to be missing: the list is not answered as empty.
  if (!found)
    return Answer::failure(
        TavikError::platform("the sound server did not answer in time, so the audio devices could not be listed"));
  std::vector<AudioDevice> devices;
  for (audio::capture::SourceDevice& source : *found) {
    if (auto* device = std::get_if<AudioDevice>(&source.device)) devices.push_back(std::move(*device));
  }
  return Answer::success(serialize(devices));
}

Result<void> listening_allowed(const privacy::PrivacyState& privacy, const Settings& settings,
                               const std::vector<AudioSource>& sources) {
  TAVIK_TRY_VOID(privacy::gate(privacy, settings));
  for (const AudioSource source : sources) {
    if (!source_enabled(source, settings.privacy))
      return fail(TavikError::privacy_blocked(
          fmt::format("{} is turned off. Turn it on in Settings, Privacy, to listen to it.", user_label(source))));
  }
  return {};
}

// `exiting` is the task's stop token, requested when the program exits: the wait for the devices, up to ten
// seconds, must not hold the exit.
Answer start_listening(const Services& services, const Arguments& arguments, std::stop_token made,
                       std::stop_token exiting) {
  auto session_id = arguments.optional("sessionId", json::read_string);
  if (!session_id) return Answer::refusal(session_id.error().text);
  auto status = start_listening_run(services, std::move(*session_id), std::move(made), std::move(exiting));
  if (!status) return Answer::failure(status.error());
  return Answer::success(serialize(*status));
}

}  // namespace tavik::commands::detail
