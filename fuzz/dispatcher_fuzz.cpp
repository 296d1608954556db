// Command arguments through the dispatcher, over a real database in a scratch folder with in-process
// stand-ins for the windows, events, shortcuts and credential store. The first byte picks a command that
// answers without the network, a key store dialog, a sound device or the screen (the answer engine's, the key
// store's, listening and screen reading are left out); the rest is its arguments. Every call must answer once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/dispatcher.hpp"
#include "db/db.hpp"
#include "privacy/privacy.hpp"
#include "secrets/key_store.hpp"
#include "state/state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/fake_global_shortcuts.hpp"
#include "support/fake_overlay_control.hpp"
#include "support/recording_event_sink.hpp"

namespace {

using namespace tavik;

constexpr std::string_view kCommands[] = {
    "cancel_turn",          "current_session",     "new_session",
    "list_sessions",        "session_messages",    "rename_session",
    "delete_session",       "end_session",         "get_settings",
    "update_settings",      "reset_settings",      "get_hotkeys",
    "validate_hotkey",      "key_statuses",        "privacy_status",
    "engage_kill_switch",   "release_kill_switch", "pause_tavik",
    "resume_tavik",         "list_transmissions",  "clear_transmissions",
    "usage_summary",        "clear_all_history",   "hide_overlay",
    "open_settings_window", "resize_overlay",      "app_info",
    "listen_status",        "stop_listening",      "screen_reading_available",
};

struct World {
  World() {
    char folder_template[] = "/tmp/tavik-fuzz-XXXXXX";
    folder = mkdtemp(folder_template);
    // No key from the machine's environment joins the key statuses.
    unsetenv("GROQ_API_KEY");
    unsetenv("XAI_API_KEY");
    unsetenv("OPENAI_COMPATIBLE_API_KEY");
    secrets::set_credential_store(credentials);
    database = db::Db::open(folder / "tavik.db").value();
    state = std::make_shared<AppState>(folder / "tavik.db", folder / "logs", database, Settings{},
                                       std::make_shared<privacy::PrivacyState>());
    dispatcher.emplace(state, events, overlay, shortcuts,
                       shell::Capabilities{.content_protection = false, .skip_taskbar = true, .transparency = true});
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    dispatcher.reset();
    state.reset();
    database.reset();
    secrets::set_credential_store(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path folder;
  std::shared_ptr<fakes::FakeCredentialStore> credentials = std::make_shared<fakes::FakeCredentialStore>();
  std::shared_ptr<db::Db> database;
  std::shared_ptr<AppState> state;
  std::shared_ptr<fakes::RecordingEventSink> events = std::make_shared<fakes::RecordingEventSink>();
  std::shared_ptr<fakes::FakeOverlayControl> overlay = std::make_shared<fakes::FakeOverlayControl>(events);
  testing::FakeGlobalShortcuts shortcuts;
  std::optional<commands::Dispatcher> dispatcher;
};

World& world() {
  static World instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view command = kCommands[data[0] % std::size(kCommands)];
  const std::string_view args(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Deleting all history and the key statuses run as tasks and answer from their threads: the call waits for them.
  struct Answers {
    std::mutex mutex;  // guards count
    std::condition_variable changed;
    int count = 0;
  };
  const auto answers = std::make_shared<Answers>();
  const bool routed = world().dispatcher->invoke(command, args, [answers](commands::Answer) {
    const std::scoped_lock lock(answers->mutex);
    ++answers->count;
    answers->changed.notify_all();
  });
  std::unique_lock lock(answers->mutex);
  (void)answers->changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers->count > 0; });
  if (!routed || answers->count != 1) __builtin_trap();
  return 0;
}
