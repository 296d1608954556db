#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/version.hpp"
#include "core/result.hpp"
#include "app/desktop.hpp"
#include "logging/logger.hpp"
#include "runtime/task.hpp"
#include "app/overlay.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavik {

// Names the program's folders.
inline constexpr std::string_view kAppIdentifier = "app.tavik.desktop";

// The value of an environment variable, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process's environment; an unset $HOME is answered from the user database.
Environment process_environment();

// Where the program keeps its files.
struct Directories {
  std::filesystem::path data;  // holds the database
  std::filesystem::path logs;
  std::filesystem::path database;
};

// The data folder is $XDG_DATA_HOME/app.tavik.desktop and the log folder $XDG_STATE_HOME/app.tavik.desktop/logs,
// each base defaulting to ~/.local/share and ~/.local/state; a base that is not an absolute path is ignored,
// as the base-directory convention asks. Without either base or an absolute $HOME the data folder cannot be
// resolved: a config error. (process_environment answers $HOME from the user database when it is unset.)
Result<Directories> resolve_directories(const Environment& environment);

// The running program above the window shell: the state, the overlay's operations and the handlers of the
// tray, the hotkeys and the window events. Made by setup() once the shell has created both windows; lives
// on the main thread until exit().
class Application {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The start-up sequence: folders, logging ("app.starting"), the database, the settings, the transmission
  // log's trim, the state, the hotkeys, the overlay's window policy and the tray. Failures before the state
  // exists end start-up with their error; later ones are logged and start-up goes on. Logs "app.ready" once
  // the tray's host has answered (see finish_startup); a shell whose tray answers at once gets it here.
  // `notice` receives, once start-up is complete, the lines a person at the terminal should read.
  using NoticePrinter = std::function<void(const std::string& notice)>;
  static Result<std::unique_ptr<Application>> setup(shell::Shell& shell, const Environment& environment,
                                                    std::unique_ptr<platform::ForegroundWindow> foreground,
                                                    std::shared_ptr<platform::CaptureKit> capture = nullptr,
                                                    NoticePrinter notice = {});

  Application(Key, shell::Shell& shell);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // The last start-up step, on the main thread: once the tray's host has answered (or `give_up`), logs
  // "startup.tray.failed" when none is running, then "app.ready", and hands the start-up notice to the
  // printer. Answers whether start-up is complete.
  bool finish_startup(bool give_up);

  // One command call from a page, on the main thread: answered by the command dispatcher, or refused with
  // "Command {name} not found" when it knows no such command.
  void invoke(const shell::CommandCall& call, const shell::CommandResponder& respond) const;

  // A window's page has loaded and called the back end (on the main thread): for the overlay, logs
  // "app.overlay.loaded", the moment from which a summon shows a working overlay.
  void page_ready(std::string_view label) const;

  // The tray's quit and the session's SIGTERM or SIGINT: cancels the running turn and asks the shell to end
  // the event loop with exit code 0.
  void request_exit();

  // After the event loop ended: releases the hotkeys, logs "app.exit", releases the dispatcher and the state
  // (its tasks end and a running listener stops) and writes out the log. Runs once; later calls do nothing.
  void exit();

  AppState& state() { return *state_; }
  overlay::OverlayWindows& overlay() { return *overlay_; }
  Desktop desktop();

 private:
  shell::Shell& shell_;
  // Declared first, released last, so every line logged while the rest goes away is written out.
  std::optional<logging::WriterGuard> log_guard_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<platform::ForegroundWindow> foreground_;
  std::shared_ptr<ShellEventSink> events_;
  std::shared_ptr<overlay::OverlayWindows> overlay_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  NoticePrinter notice_;
  runtime::Task library_preload_;
  bool tray_built_ = false;
  bool tray_failed_ = false;
  bool startup_finished_ = false;
  bool exited_ = false;
};

// The process entry: starts the desktop program (or answers --version) and answers the exit code.
int run(int argc, char** argv);

}  // namespace tavik
