/*
 * Keeps the application's shared state behind one mutex per concern and carries out the listening
 * protocol. A start moves from begin_listening, which fills starting_, to publish_listening, which
 * empties it and fills listener_; a stop may empty either slot in between. The start's id tells
 * publish_listening and end_listening_start whether the slot is still theirs. Whoever empties
 * starting_ notifies starting_ended_ after letting go of the lock, so that a waiting start can
 * look again.
 */
#include "state/state.hpp"

#include <utility>

#include "logging/log.hpp"
#include "secrets/key_store.hpp"

namespace tavik {
namespace {

std::vector<AudioSource> sources_of(const std::vector<AudioDevice>& devices) {
  std::vector<AudioSource> sources;
  for (const AudioDevice& device : devices) sources.push_back(device.source);
  return sources;
}

}  // namespace

// Without a given privacy state a fresh one is made, so privacy() always has an object to return.
// Copies of context_ share these objects and keep them alive by themselves.
AppState::AppState(std::filesystem::path database_path, std::filesystem::path log_directory, std::shared_ptr<db::Db> db,
                   Settings settings, std::shared_ptr<privacy::PrivacyState> privacy)
    : context_{std::move(db), std::make_shared<const std::string>(secrets::kServiceName),
               privacy ? std::move(privacy) : std::make_shared<privacy::PrivacyState>(),
               std::make_shared<const HistoryLock>()},
      database_path_(std::move(database_path)),
      log_directory_(std::move(log_directory)),
      settings_(std::move(settings)) {}

AppState::~AppState() { shut_down(); }

// May run twice, once on an explicit exit and again from the destructor.
void AppState::shut_down() {
  {
    const std::scoped_lock lock(listener_mutex_);
    // Set under the lock before the waiting starts are woken, so they find listening closed and
    // answer none instead of registering.
    listening_closed_ = true;
    (void)stop_all_listening_locked();
  }
  starting_ended_.notify_all();
  // Joined outside the listener lock: a task that owns a ListeningStart takes that lock while it
  // unwinds, and joining it under the lock would deadlock.
  tasks_.abort_and_join_all();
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
    // The swap is atomic under the lock, but the abort below comes after it is released, so
    // turn_mutex_ is never held during an abort.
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
    // Of two cancels at once only one takes the turn out; the other finds the slot empty and
    // answers none.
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

// The source is left with id 0, so its destructor gives nothing up. begin_listening depends on
// this: the temporary it wraps in its answer dies while the start goes on.
ListeningStart::ListeningStart(ListeningStart&& other) noexcept
    : state_(other.state_), id_(std::exchange(other.id_, 0)) {}

ListeningStart::~ListeningStart() {
  if (id_ != 0) state_->end_listening_start(id_);
}

Result<bool> ListeningStart::publish(const ListeningCheck& check, const std::function<void()>& announce) {
  // The id is given away before the call, so the destructor does not end the start a second time.
  // Ids begin at 1, so 0 matches no start.
  return state_->publish_listening(std::exchange(id_, 0), check, announce);
}

bool ListeningStart::overtaken() const { return state_->listening_start_overtaken(id_); }

std::stop_token AppState::listening_stop_token() const {
  const std::scoped_lock lock(listener_mutex_);
  return listening_stops_.get_token();
}

Result<std::optional<ListeningStart>> AppState::begin_listening(std::shared_ptr<Listener> run,
                                                                std::vector<AudioSource> sources,
                                                                const ListeningCheck& check, std::stop_token made,
                                                                std::stop_token exiting) {
  // The wait releases the lock, and `exiting` can end it while another start is still registered,
  // so every condition is tested again afterwards. A stop of `made` does not wake the wait by
  // itself; the notify that follows each stop of all listening does.
  std::unique_lock lock(listener_mutex_);
  (void)starting_ended_.wait(
      lock, exiting, [&] { return listening_closed_ || made.stop_requested() || listener_ != nullptr || !starting_; });
  if (listening_closed_ || made.stop_requested() || listener_ != nullptr || starting_ || exiting.stop_requested())
    return std::optional<ListeningStart>();
  // Nothing is open yet, so a refused start has nothing to stop.
  TAVIK_TRY_VOID(check(sources));
  const std::uint64_t id = ++next_start_id_;
  starting_ = Starting{.id = id, .run = std::move(run), .sources = std::move(sources)};
  return std::optional<ListeningStart>(ListeningStart(*this, id));
}

bool AppState::listening_start_overtaken(std::uint64_t id) const {
  const std::scoped_lock lock(listener_mutex_);
  return !starting_ || starting_->id != id;
}

void AppState::end_listening_start(std::uint64_t id) {
  {
    const std::scoped_lock lock(listener_mutex_);
    // A stop may have taken this start and another may have registered since: if start 1 was
    // stopped and start 2 holds the slot, ending 1 must leave 2 alone.
    if (!starting_ || starting_->id != id) return;
    starting_.reset();
  }
  starting_ended_.notify_all();
}

Result<bool> AppState::publish_listening(std::uint64_t id, const ListeningCheck& check,
                                         const std::function<void()>& announce) {
  Result<bool> outcome = false;
  {
    const std::scoped_lock lock(listener_mutex_);
    // A stop took the start, and stopped its run, before it got here.
    if (!starting_ || starting_->id != id) return false;
    // The slot is emptied before the check, so an allowed and a refused run both leave it free for
    // the next start.
    std::shared_ptr<Listener> run = std::exchange(starting_, std::nullopt)->run;
    // Checks the devices the run really opened, not the sources named when it registered.
    if (Result<void> allowed = check(sources_of(run->devices())); !allowed) {
      run->stop();
      outcome = fail(std::move(allowed).error());
    } else {
      listener_ = std::move(run);
      announce();
      outcome = true;
    }
  }
  // After a stored run the woken starts find listener_ set and answer none; after a refusal one of
  // them can register.
  starting_ended_.notify_all();
  return outcome;
}

bool AppState::stop_all_listening_locked() {
  // Starts whose call was made before now see it, whenever they come to register.
  listening_stops_.request_stop();
  // A stop source cannot be reset once requested. Tokens taken earlier stay stopped, while calls
  // made from now on get tokens of the new source.
  listening_stops_ = std::stop_source();
  bool stopped = false;
  if (starting_) {
    starting_->run->stop();
    starting_.reset();
    stopped = true;
  }
  if (listener_) {
    listener_->stop();
    listener_.reset();
    stopped = true;
  }
  return stopped;
}

bool AppState::stop_listening(const ListeningFilter& forbidden) {
  bool stopped = false;
  {
    const std::scoped_lock lock(listener_mutex_);
    if (!forbidden) {
      stopped = stop_all_listening_locked();
    } else {
      // A filtered stop leaves listening_stops_ alone, so it does not reach a start that has yet
      // to register; the check in begin_listening has to refuse that one.
      if (starting_ && forbidden(starting_->sources)) {
        starting_->run->stop();
        starting_.reset();
        stopped = true;
      }
      if (listener_ && forbidden(sources_of(listener_->devices()))) {
        listener_->stop();
        listener_.reset();
        stopped = true;
      }
    }
  }
  starting_ended_.notify_all();
  return stopped;
}

bool AppState::is_listening() const {
  const std::scoped_lock lock(listener_mutex_);
  return listener_ != nullptr;
}

ListeningStatus AppState::listening_status() const {
  // Copied before the listener lock is taken, so the settings and the run may be from slightly
  // different moments.
  const Settings settings = settings_snapshot();
  ListeningStatus status;
  {
    const std::scoped_lock lock(listener_mutex_);
    status.listening = listener_ != nullptr;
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

// Copies the lines, oldest first, so the caller reads them without the lock.
std::vector<TranscriptLine> AppState::transcript_lines() const {
  const std::scoped_lock lock(transcript_mutex_);
  return {transcript_.begin(), transcript_.end()};
}

void AppState::clear_transcript() {
  const std::scoped_lock lock(transcript_mutex_);
  transcript_.clear();
}

std::vector<AudioSource> enabled_sources(bool microphone_enabled, bool system_audio_enabled) {
  std::vector<AudioSource> sources;
  // The order here is the order callers see: with both switches on the answer is system audio,
  // then microphone.
  if (system_audio_enabled) sources.push_back(AudioSource::SystemAudio);
  if (microphone_enabled) sources.push_back(AudioSource::Microphone);
  return sources;
}

}  // namespace tavik
