#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/payloads.hpp"
#include "core/settings.hpp"
#include "db/db.hpp"
#include "hotkeys/bindings.hpp"
#include "privacy/privacy.hpp"
#include "runtime/task.hpp"

namespace tavik {

// What every turn needs of the application, without holding the whole state: the database, the
// credential-store service name and the privacy controls.
struct TurnContext {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<const std::string> secrets_service;
  std::shared_ptr<privacy::PrivacyState> privacy;
};

// The running turn: its identifier and the handle that aborts its task.
struct ActiveTurn {
  std::string turn_id;
  runtime::AbortHandle handle;
};

// A running listening run, as the rest of the application sees it.
class Listener {
 public:
  virtual ~Listener() = default;
  // The devices opened when the run started, one per capture source.
  virtual std::vector<AudioDevice> devices() const = 0;
  // Aborts every task of the run and waits until each capture thread has ended. Never fails.
  virtual void stop() = 0;
};

inline constexpr std::size_t kTranscriptCapacity = 60;

// The one state shared by every command, handler and task for the life of the process. Each field guards
// itself; no operation here holds two of the locks at once, so no lock order exists.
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

  // Stops the listener in the slot (if any) before storing the new one (or nothing); answers whether one
  // was stopped, taken under the same lock so a run started meanwhile is never missed.
  bool replace_listener(std::unique_ptr<Listener> listener);
  bool is_listening() const;
  ListeningStatus listening_status() const;

  std::optional<std::string> read_last_active_title() const;
  void set_last_active_title(std::optional<std::string> title);

  // Appends a heard line, dropping the oldest beyond 60.
  void push_transcript_line(TranscriptLine line);
  std::vector<TranscriptLine> transcript_lines() const;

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

  mutable std::mutex listener_mutex_;  // guards listener_
  std::unique_ptr<Listener> listener_;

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
