#include "state/state.hpp"

#include <utility>

#include "logging/log.hpp"
#include "secrets/key_store.hpp"

namespace tavik {

AppState::AppState(std::filesystem::path database_path, std::filesystem::path log_directory, std::shared_ptr<db::Db> db,
                   Settings settings, std::shared_ptr<privacy::PrivacyState> privacy)
    : context_{std::move(db), std::make_shared<const std::string>(secrets::kServiceName),
               privacy ? std::move(privacy) : std::make_shared<privacy::PrivacyState>()},
      database_path_(std::move(database_path)),
      log_directory_(std::move(log_directory)),
      settings_(std::move(settings)) {}

AppState::~AppState() {
  tasks_.abort_and_join_all();
  (void)replace_listener(nullptr);
}

Settings AppState::settings_snapshot() const {
  const std::shared_lock lock(settings_mutex_);
  return settings_;
}

void AppState::replace_settings(Settings settings) {
  const std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

std::vector<hotkeys::HotkeyBinding> AppState::hotkey_bindings() const {
  const std::shared_lock lock(bindings_mutex_);
  return hotkey_bindings_;
}

void AppState::set_hotkey_bindings(std::vector<hotkeys::HotkeyBinding> bindings) {
  const std::unique_lock lock(bindings_mutex_);
  hotkey_bindings_ = std::move(bindings);
}

void AppState::start_active_turn(ActiveTurn turn) {
  std::optional<ActiveTurn> previous;
  {
    const std::scoped_lock lock(turn_mutex_);
    previous = std::exchange(active_turn_, std::move(turn));
  }
  if (!previous) return;
  log::debug("tavik_lib::state", "turn.superseded", {{"turn_id", previous->turn_id}});
  previous->handle.abort();
}

void AppState::finish_active_turn(std::string_view turn_id) {
  const std::scoped_lock lock(turn_mutex_);
  if (active_turn_ && active_turn_->turn_id == turn_id) active_turn_.reset();
}

std::optional<std::string> AppState::cancel_turn() {
  std::optional<ActiveTurn> cancelled;
  {
    const std::scoped_lock lock(turn_mutex_);
    cancelled = std::exchange(active_turn_, std::nullopt);
  }
  if (!cancelled) return std::nullopt;
  cancelled->handle.abort();
  log::info("tavik_lib", "turn.cancelled", {{"turn_id", cancelled->turn_id}});
  return std::move(cancelled->turn_id);
}

std::optional<std::string> AppState::active_turn_id() const {
  const std::scoped_lock lock(turn_mutex_);
  if (!active_turn_) return std::nullopt;
  return active_turn_->turn_id;
}

bool AppState::replace_listener(std::unique_ptr<Listener> listener) {
  const std::scoped_lock lock(listener_mutex_);
  const bool stopped = listener_ != nullptr;
  if (stopped) listener_->stop();
  listener_ = std::move(listener);
  return stopped;
}

bool AppState::is_listening() const {
  const std::scoped_lock lock(listener_mutex_);
  return listener_ != nullptr;
}

ListeningStatus AppState::listening_status() const {
  const Settings settings = settings_snapshot();
  ListeningStatus status;
  status.listening = is_listening();
  {
    const std::scoped_lock lock(listener_mutex_);
    if (listener_) status.devices = listener_->devices();
  }
  status.enabled_sources = enabled_sources(settings.privacy.microphone_enabled, settings.privacy.system_audio_enabled);
  status.auto_answer = settings.listen.auto_answer;
  return status;
}

std::optional<std::string> AppState::read_last_active_title() const {
  const std::scoped_lock lock(title_mutex_);
  return last_active_title_;
}

void AppState::set_last_active_title(std::optional<std::string> title) {
  const std::scoped_lock lock(title_mutex_);
  last_active_title_ = std::move(title);
}

void AppState::push_transcript_line(TranscriptLine line) {
  const std::scoped_lock lock(transcript_mutex_);
  if (transcript_.size() >= kTranscriptCapacity) transcript_.pop_front();
  transcript_.push_back(std::move(line));
}

std::vector<TranscriptLine> AppState::transcript_lines() const {
  const std::scoped_lock lock(transcript_mutex_);
  return {transcript_.begin(), transcript_.end()};
}

std::vector<AudioSource> enabled_sources(bool microphone_enabled, bool system_audio_enabled) {
  std::vector<AudioSource> sources;
  if (system_audio_enabled) sources.push_back(AudioSource::SystemAudio);
  if (microphone_enabled) sources.push_back(AudioSource::Microphone);
  return sources;
}

}  // namespace tavik
