#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/payloads.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "db/db.hpp"
#include "hotkeys/bindings.hpp"
#include "privacy/privacy.hpp"
#include "runtime/task.hpp"

namespace tavik {

// The lock between the questions and the deletion of all history (see `AppState::share_history`).
class HistoryLock {
 public:
  std::shared_lock<std::shared_mutex> share() const { return std::shared_lock(mutex_); }
  std::unique_lock<std::shared_mutex> hold_alone() const { return std::unique_lock(mutex_); }

 private:
  mutable std::shared_mutex mutex_;  // guards no data: it orders what questions write against the deletion
};

// What every turn needs of the application, without holding the whole state: the database, the
// credential-store service name, the privacy controls and the history lock.
struct TurnContext {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<const std::string> secrets_service;
  std::shared_ptr<privacy::PrivacyState> privacy;
  std::shared_ptr<const HistoryLock> history;
};

// The running turn: its identifier and the handle that aborts its task.
struct ActiveTurn {
  std::string turn_id;
  runtime::AbortHandle handle;
};

// A listening run, as the rest of the application sees it.
class Listener {
 public:
  virtual ~Listener() = default;
  // The devices opened when the run started, one per capture source.
  virtual std::vector<AudioDevice> devices() const = 0;
  // Aborts every task of the run and waits until each capture thread has ended. Never fails; may be called
  // from any thread, more than once, and also while the run is still being started.
  virtual void stop() = 0;
};

// Which sources a listening stop applies to: true for a run (or a start) capturing these sources that must
// end.
using ListeningFilter = std::function<bool(const std::vector<AudioSource>& sources)>;
// The last check of a start before its run is stored, given the sources the run captures.
using ListeningCheck = std::function<Result<void>(const std::vector<AudioSource>& sources)>;

class AppState;

// A start of listening from the moment it is registered, before it opens any device, until it stores its
// run or gives up. Every stop reaches it meanwhile. Going away without storing the run gives the start up.
class ListeningStart {
 public:
  ListeningStart(ListeningStart&& other) noexcept;
  ListeningStart& operator=(ListeningStart&&) = delete;
  ListeningStart(const ListeningStart&) = delete;
  ListeningStart& operator=(const ListeningStart&) = delete;
  ~ListeningStart();

  // Stores the run as the running one, unless a stop reached the start first (false) or `check` refuses (its
  // error). `check` and `announce` run under the lock every stop takes: `check` sees whatever changed before a
  // stop could act, and what `announce` tells the windows comes before any stop of this run. A run that is not
  // stored has been stopped when this returns. Either way the start is over.
  Result<bool> publish(const ListeningCheck& check, const std::function<void()>& announce);
  // Whether a stop has taken the start: its run will not be stored.
  bool overtaken() const;

 private:
  friend class AppState;
  ListeningStart(AppState& state, std::uint64_t id) : state_(&state), id_(id) {}

  AppState* state_;
  std::uint64_t id_;
};

inline constexpr std::size_t kTranscriptCapacity = 60;

// The one state shared by every command, handler and task for the life of the process. Each field guards
// itself; only the listener lock is ever held while another (the settings lock) is taken.
class AppState {
 public:
  AppState(std::filesystem::path database_path, std::filesystem::path log_directory, std::shared_ptr<db::Db> db,
           Settings settings, std::shared_ptr<privacy::PrivacyState> privacy = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const std::shared_ptr<db::Db>& db() const { return context_.db; }
  const std::string& secrets_service() const { return *context_.secrets_service; }
  privacy::PrivacyState& privacy() const { return *context_.privacy; }
  const TurnContext& turn_context() const { return context_; }
  const std::filesystem::path& database_path() const { return database_path_; }
  const std::filesystem::path& log_directory() const { return log_directory_; }

  // A private copy: readers never hold the lock while they use the settings.
  Settings settings_snapshot() const;
  // Replaces the live document whole; callers pass a normalised document.
  void replace_settings(Settings settings);

  std::vector<hotkeys::HotkeyBinding> hotkey_bindings() const;
  void set_hotkey_bindings(std::vector<hotkeys::HotkeyBinding> bindings);

  // Puts `turn` in the slot and aborts the turn it replaces, if any (logged as "turn.superseded").
  void start_active_turn(ActiveTurn turn);
  // Empties the slot only while it still holds this turn, so a late-ending turn never clears a newer one.
  void finish_active_turn(std::string_view turn_id);
  // Empties the slot and aborts its turn; answers that turn's identifier, or none when no turn ran.
  std::optional<std::string> cancel_turn();
  std::optional<std::string> active_turn_id() const;

  // A question holds the history shared from choosing its session until its turn is in the slot; deleting
  // all history holds it alone. So a question is either in the slot before a deletion, which then stops it,
  // or chooses its session after the deletion, never storing into a session the deletion removed. A turn
  // holds it shared again to record its request in the transmission log, so the row is either written before
  // a deletion, which then removes it, or never, by a turn the deletion stopped.
  std::shared_lock<std::shared_mutex> share_history() const { return context_.history->share(); }
  std::unique_lock<std::shared_mutex> hold_history_alone() const { return context_.history->hold_alone(); }

  // Listening. A start registers its run before it opens any device and stores it only at its end, under the
  // same lock as every stop: so a stop, the kill switch, a pause, a source switched off or the exit, coming
  // at any moment of a start, either finds the run stored and stops it, or stops the start, which then never
  // stores its run. The lock is never held across a device open or a wait for one; it is held while a run is
  // stopped, which joins its capture threads (each sees its stop flag within a poll, then lets go of its
  // stream), so that nothing reports "not listening" while a stream it stopped is still open.

  // What a start call takes as it is made: a stop of all listening that comes later reaches the start,
  // however late it registers.
  std::stop_token listening_stop_token() const;
  // Registers `run` as the start under way, with the sources it is to open. While another start is under way
  // it waits for that one to end first (bounded by that start's own waits). Answers none, registering
  // nothing, when a run is stored by then, when `made` (a `listening_stop_token`) was stopped, on `exiting`,
  // and once the state is shutting down; else `check`'s error when it refuses the sources. `check` runs under
  // the lock every stop takes, as the one `ListeningStart::publish` takes does: a change that a stop could no
  // longer reach, because it came before the start registered (a source switched off while the start read
  // its key), keeps the start from registering.
  Result<std::optional<ListeningStart>> begin_listening(std::shared_ptr<Listener> run, std::vector<AudioSource> sources,
                                                        const ListeningCheck& check, std::stop_token made,
                                                        std::stop_token exiting);
  // Stops the running run and the start under way, or, given `forbidden`, those whose sources it picks. A
  // stopped start never stores its run, and what it had opened is stopped here like a running run: once
  // this returns nothing of theirs captures, but for a device still inside its open, which lets go of its
  // stream as soon as the open returns. Answers whether anything was stopped.
  bool stop_listening(const ListeningFilter& forbidden = nullptr);
  bool is_listening() const;
  ListeningStatus listening_status() const;

  // The exit path: ends listening for good (no start registers or stores its run afterwards), then aborts and
  // joins every task. Releasing the state does it too.
  void shut_down();

  std::optional<std::string> read_last_active_title() const;
  void set_last_active_title(std::optional<std::string> title);

  // Appends a heard line, dropping the oldest beyond 60.
  void push_transcript_line(TranscriptLine line);
  std::vector<TranscriptLine> transcript_lines() const;
  // Forgets every heard line: they go out as context with the next question, and the user deleted them.
  void clear_transcript();

  // Tasks nobody awaits (spawned commands, turns, forwarders); aborted and joined when the state is released.
  runtime::TaskSet& tasks() { return tasks_; }

 private:
  TurnContext context_;
  std::filesystem::path database_path_;
  std::filesystem::path log_directory_;

  mutable std::shared_mutex settings_mutex_;  // guards settings_
  Settings settings_;

  mutable std::shared_mutex bindings_mutex_;  // guards hotkey_bindings_
  std::vector<hotkeys::HotkeyBinding> hotkey_bindings_;

  mutable std::mutex turn_mutex_;  // guards active_turn_
  std::optional<ActiveTurn> active_turn_;

  friend class ListeningStart;
  struct Starting {
    std::uint64_t id = 0;
    std::shared_ptr<Listener> run;
    std::vector<AudioSource> sources;
  };
  bool listening_start_overtaken(std::uint64_t id) const;
  void end_listening_start(std::uint64_t id);
  Result<bool> publish_listening(std::uint64_t id, const ListeningCheck& check, const std::function<void()>& announce);
  // With the listener lock held: stops the run and the start under way, and every start call made so far.
  bool stop_all_listening_locked();

  // Guards listener_, starting_, listening_stops_, listening_closed_ and next_start_id_. The one lock held
  // while another is taken: a start's last check reads the settings under it, so no code may wait for this
  // lock while it holds the settings lock.
  mutable std::mutex listener_mutex_;
  std::condition_variable_any starting_ended_;  // a start waits on it while another is under way
  std::shared_ptr<Listener> listener_;
  std::optional<Starting> starting_;
  std::stop_source listening_stops_;  // requested, then renewed, by every stop of all listening
  bool listening_closed_ = false;
  std::uint64_t next_start_id_ = 0;

  mutable std::mutex title_mutex_;  // guards last_active_title_
  std::optional<std::string> last_active_title_;

  mutable std::mutex transcript_mutex_;  // guards transcript_
  std::deque<TranscriptLine> transcript_;

  // Last, so that it is released first: tasks still running are aborted and joined while everything they
  // reach is still alive.
  runtime::TaskSet tasks_;
};

// The sources the privacy switches allow, system audio first.
std::vector<AudioSource> enabled_sources(bool microphone_enabled, bool system_audio_enabled);

}  // namespace tavik
