/*
 * Builds the desktop program on top of the window shell, runs its event loop and takes it down
 * again. `run` creates the shell, then `setup` resolves the folders and brings up the log, the
 * database, the settings, the state, the overlay and the dispatcher in that order, because later
 * pieces are made from earlier ones. The shell's handlers point into the `Application`, so `exit`
 * detaches those that `setup` installed and `run` detaches its own before the object goes.
 * Start-up may complete only after the loop has begun, since the tray's host answers through it.
 */
#include "app/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/app_icon.hpp"
#include "app/startup_notice.hpp"
#include "audio/listener.hpp"
#include "audio/pulse_backend.hpp"
#include "commands/startup.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"
#include "libcurl/functions.hpp"
#include "logging/log.hpp"
#include "platform/x11_capture_kit.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "shell/app_pages.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"

namespace tavik {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib";

// A base folder from the environment: set and absolute, else nothing.
std::optional<std::filesystem::path> absolute_variable(const Environment& environment, std::string_view name) {
  const auto value = environment(name);
  if (!value || value->empty() || !std::filesystem::path(*value).is_absolute()) return std::nullopt;
  return std::filesystem::path(*value);
}

// The user's home folder from the user database, for a process started without $HOME.
std::optional<std::string> home_from_user_database() {
  // The strings of `entry` live in this buffer, so the folder has to be copied out before
  // returning. An entry too large for it makes the lookup fail, and the home folder then counts as
  // unknown.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a string view does not promise, hence the copy. A
    // `HOME` that is set but empty is answered as empty here; only an unset one reaches the user
    // database.
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    if (name == "HOME") return home_from_user_database();
    return std::nullopt;
  };
}

Result<Directories> resolve_directories(const Environment& environment) {
  const auto home = absolute_variable(environment, "HOME");
  // A relative value counts as unset: with HOME=/home/ann and XDG_DATA_HOME=data the data folder
  // becomes /home/ann/.local/share/app.tavik.desktop.
  auto data_base = absolute_variable(environment, "XDG_DATA_HOME");
  if (!data_base && home) data_base = *home / ".local" / "share";
  if (!data_base) {
    return fail(TavikError::config(
        "could not resolve the app data directory: neither XDG_DATA_HOME nor a home directory is known"));
  }
  auto state_base = absolute_variable(environment, "XDG_STATE_HOME");
  if (!state_base && home) state_base = *home / ".local" / "state";

  Directories directories;
  directories.data = *data_base / kAppIdentifier;
  // With an absolute XDG_DATA_HOME but neither a state base nor a home folder, the logs go below
  // the data folder, so a missing state base is not an error.
  directories.logs = state_base ? *state_base / kAppIdentifier / "logs" : directories.data / "logs";
  directories.database = directories.data / db::database_file_name;
  return directories;
}

// The constructor is public so that `make_unique` can reach it, but `Key` is private to the class,
// which leaves `setup` as the way to make one.
Application::Application(Key, shell::Shell& shell) : shell_(shell) {}

// Also runs when `setup` returns early with an error, so `exit` has to cope with members that were
// not made yet.
Application::~Application() { exit(); }

// Dereferences the state, the overlay and the event sink, so it may be called only after `setup`
// has made them and before `exit` releases them.
Desktop Application::desktop() {
  return Desktop{.shell = shell_,
                 .state = *state_,
                 .overlay = *overlay_,
                 .events = *events_,
                 .content_protection_supported = shell_.capabilities().content_protection};
}

Result<std::unique_ptr<Application>> Application::setup(shell::Shell& shell, const Environment& environment,
                                                        std::unique_ptr<platform::ForegroundWindow> foreground,
                                                        std::shared_ptr<platform::CaptureKit> capture,
                                                        NoticePrinter notice) {
  const Directories directories = TAVIK_TRY(resolve_directories(environment));
  auto app = std::make_unique<Application>(Key(), shell);
  app->notice_ = std::move(notice);

  // Without a usable log folder the lines go to standard output; that is not a reason to stop.
  app->log_guard_ = logging::install(directories.logs);
  log::info(kLogTarget, "app.starting", {{"version", kVersion}, {"platform", commands::kPlatformName}});

  // These failures stop start-up; the message names the file, so that the user knows what to save or move.
  const auto naming_the_file = [&](const TavikError& error) {
    // Wraps failures of both opening the database and reading its settings, as either one points
    // the user at the same file.
    return TavikError::database(
        fmt::format("could not use {}: {}", directories.database.string(), db::database_error_text(error)));
  };
  auto opened = db::Db::open(directories.database);
  if (!opened) return fail(naming_the_file(opened.error()));
  std::shared_ptr<db::Db> db = std::move(*opened);
  auto read_settings = db::load_settings(*db);
  if (!read_settings) return fail(naming_the_file(read_settings.error()));
  const db::LoadedSettings loaded = std::move(*read_settings);
  commands::trim_transmission_log_at_startup(*db, loaded);
  const Settings& settings = loaded.settings;

  // From here on `exit` finds a state, so it also releases the shortcuts and logs "app.exit". A
  // start-up that failed earlier does neither.
  app->state_ = std::make_shared<AppState>(directories.database, directories.logs, std::move(db), settings);
  app->foreground_ = foreground ? std::move(foreground) : platform::unknown_foreground_window();
  app->events_ = std::make_shared<ShellEventSink>(shell);
  app->overlay_ = std::make_shared<overlay::OverlayWindows>(shell, *app->foreground_, *app->state_);
  app->dispatcher_ = std::make_unique<commands::Dispatcher>(
      app->state_, app->events_, app->overlay_, shell, shell.capabilities(), nullptr, std::move(capture),
      audio::listener::CaptureSetup{.backend = audio::pulse_backend});
  // The handlers keep a plain pointer. It stays valid when the `unique_ptr` is moved to the
  // caller, because the object itself does not move, and `exit` removes the handlers before the
  // members they use are released.
  Application* self = app.get();
  shell.set_window_event_handler([self](std::string_view label, shell::WindowEvent event) {
    on_window_event(self->shell_, *self->state_, label, event);
  });

  // A compositing manager that starts or stops while the program runs changes what the pages may offer.
  shell.set_capabilities_handler(
      [self](shell::Capabilities capabilities) { self->dispatcher_->capabilities_changed(capabilities); });

  app->dispatcher_->bind_hotkeys(settings.hotkeys);
  if (shell.has_window(shell::kOverlayLabel)) {
    if (auto applied = app->overlay_->apply_window_policy(settings.privacy.content_protection); !applied) {
      log::warn(kLogTarget, "startup.window_policy.failed", {{"error", applied.error().message()}});
    }
    if (auto applied = app->overlay_->set_opacity(settings.appearance.opacity); !applied) {
      log::warn(kLogTarget, "startup.opacity.failed", {{"error", applied.error().message()}});
    }
  }
  // The pages are dark; the drop-down lists they open are drawn by the toolkit, in the theme's variant.
  if (auto themed = app->overlay_->apply_theme(settings.appearance.theme); !themed) {
    log::warn(kLogTarget, "startup.theme.failed", {{"error", themed.error().message()}});
  }

  if (settings.general.show_tray_icon) {
    if (auto built = tray::build(app->desktop()); !built) {
      log::warn(kLogTarget, "startup.tray.failed", {{"error", built.error().message()}});
      app->tray_failed_ = true;
    } else {
      app->tray_built_ = true;
    }
  }
  // The first page asks for the privacy status, which reads the provider's URL with libcurl: the library
  // loads while the page's web process starts instead of delaying that answer.
  app->library_preload_ = runtime::Task::spawn([](std::stop_token) { (void)libcurl::functions(); });
  // Settles start-up at once when there is no tray icon or its host has already answered. While
  // the host is pending this returns false and changes nothing, and `run` asks again from the
  // loop.
  app->finish_startup(false);
  return app;
}

// Once this has returned true, later calls return early, so repeated calls cannot log "app.ready"
// or print the notice twice.
bool Application::finish_startup(bool give_up) {
  if (startup_finished_) return true;
  // Covers the cases without an icon: building it failed, or the settings switch it off. A built
  // icon replaces this value below.
  TrayPresence tray = tray_failed_ ? TrayPresence::Failed : TrayPresence::TurnedOff;
  if (tray_built_) {
    const shell::TrayConnection connection = shell_.tray_connection();
    if (connection == shell::TrayConnection::Pending && !give_up) return false;
    // A connection still pending when the caller gives up is reported as shown too; only a
    // definite answer of no host counts as missing.
    tray = TrayPresence::Shown;
    // The icon stays in place: a host that starts later still shows it.
    if (connection == shell::TrayConnection::NoHost) {
      log::warn(kLogTarget, "startup.tray.failed",
                {{"error", TavikError::platform("no notification-area host is running").message()}});
      tray = TrayPresence::NoHost;
    }
  }
  startup_finished_ = true;
  log::info(kLogTarget, "app.ready");
  if (notice_) {
    notice_(startup_notice(
        StartupFacts{.bindings = state_->hotkey_bindings(), .tray = tray, .process_id = static_cast<long>(getpid())}));
  }
  return true;
}

void Application::invoke(const shell::CommandCall& call, const shell::CommandResponder& respond) const {
  // The dispatcher is null once `exit` has run, and such a late call gets the same refusal as an
  // unknown name.
  if (!dispatcher_ || !dispatcher_->invoke(call.name, call.args_json, respond)) {
    respond(shell::CommandAnswer::refusal(commands::not_found_text(call.name)));
  }
}

void Application::page_ready(std::string_view label) const {
  if (label == shell::kOverlayLabel) log::info(kLogTarget, "app.overlay.loaded");
}

void Application::request_exit() {
  if (state_) (void)state_->cancel_turn();
  shell_.quit(0);
}

void Application::exit() {
  if (exited_) return;
  // Set before the teardown starts, because the destructor calls this again after `run` has
  // already done so.
  exited_ = true;
  shell_.set_window_event_handler(nullptr);
  shell_.set_capabilities_handler(nullptr);
  if (state_) {
    // Only a program that got as far as binding holds shortcuts; a failure changes nothing about leaving.
    (void)shell_.unregister_all();
    log::info(kLogTarget, "app.exit");
  }
  // The order matters from here: the preload task is waited for, then the dispatcher goes before
  // the overlay and state it was given, and the overlay before the foreground window it refers to.
  // The log guard goes last so that lines from the teardown are still written.
  library_preload_.join();
  dispatcher_.reset();
  overlay_.reset();
  events_.reset();
  state_.reset();
  foreground_.reset();
  log_guard_.reset();
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("tavik %s\n", kVersion);
      return 0;
    }
  }

  auto created = shell::GtkShell::create(shell::GtkShellOptions{
      .pages = &shell::app_pages(),
      .icon = default_window_icon(),
  });
  if (!created) {
    std::fprintf(stderr, "error while building the Tavik application: %s\n", created.error().message().c_str());
    return 1;
  }
  shell::GtkShell& shell = **created;
  auto app = Application::setup(shell, process_environment(), platform::x11_foreground_window(),
                                platform::x11_capture_kit(), [](const std::string& notice) {
                                  std::fputs(notice.c_str(), stdout);
                                  // Standard output is usually buffered in full when it is not a
                                  // terminal, so without the flush the notice could stay unseen
                                  // while the loop runs.
                                  std::fflush(stdout);
                                });
  if (!app) {
    std::fprintf(stderr, "Tavik could not start: %s\n", app.error().message().c_str());
    return 1;
  }
  Application& application = **app;
  shell.set_command_handler(
      [&application](shell::CommandCall call, shell::CommandResponder respond) { application.invoke(call, respond); });
  shell.set_signal_handler([&application](int) { application.request_exit(); });
  shell.set_page_ready_handler([&application](std::string_view label) { application.page_ready(label); });

  // The tray's host answers over the session bus once the loop runs; start-up ends when it has.
  std::atomic<bool> started = false;
  // Declared after `started`, which its thread reads while the main thread sets it; hence the
  // atomic.
  runtime::Task settle;
  if (!application.finish_startup(false)) {
    // `finish_startup` belongs to the main thread, so this task only posts calls to it, about
    // every 5 ms. Several may be queued before one succeeds, and the extra ones do nothing. After
    // two seconds the posted calls carry `give_up`, which ends the wait for a silent host.
    settle = runtime::Task::spawn([&](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!started.load() && runtime::sleep_for(std::chrono::milliseconds(5), stop)) {
        const bool give_up = std::chrono::steady_clock::now() >= deadline;
        shell.post([&application, &started, give_up] {
          if (application.finish_startup(give_up)) started.store(true);
        });
      }
    });
  }

  const int code = shell.run();
  // The task is stopped and joined before the handlers and the application go, so that it posts no
  // further calls that refer to them.
  settle.abort();
  settle.join();
  shell.set_command_handler(nullptr);
  shell.set_signal_handler(nullptr);
  shell.set_page_ready_handler(nullptr);
  application.exit();
  // The application holds a reference to the shell and uses it in `exit`, so it is destroyed
  // first.
  app->reset();
  created->reset();
  return code;
}

}  // namespace tavik
