// The settings window of the real program, driven as a user would: by keyboard and by clicks on its fixed
// sidebar, with a private keyring behind the API key field. What a change did is read back from the stored
// settings row, the history tables, the keyring and the screen.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "db/settings_row.hpp"
#include "secrets/key_store.hpp"
#include "shell/windows.hpp"
#include "support/app_session.hpp"
#include "support/private_keyring.hpp"
#include "support/program_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/settings_window.hpp"
#include "support/window_pixels.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::test;

// The sidebar, in its order.
constexpr std::array<std::string_view, 7> kTabs = {"General",  "AI Models",  "Listen", "Privacy",
                                                   "Keyboard", "Appearance", "Data"};
constexpr int kGeneral = 0;
constexpr int kModels = 1;
constexpr int kAppearance = 5;
constexpr int kData = 6;

std::filesystem::path database() { return program_data() / db::database_file_name; }

// The settings document as the program last stored it.
std::optional<Settings> stored_settings() {
  auto db = db::Db::open(database());
  if (!db) return std::nullopt;
  auto loaded = db::load_settings(**db);
  if (!loaded || loaded->origin != db::SettingsOrigin::Stored) return std::nullopt;
  return loaded->settings;
}

// A conversation with its usage and the record of what it sent, as an earlier run would have left.
::testing::AssertionResult store_history() {
  auto db = db::Db::open(database());
  if (!db) return ::testing::AssertionFailure() << db.error().message();
  auto session = db::create_session(**db, Mode::General);
  if (!session) return ::testing::AssertionFailure() << session.error().message();
  const db::StoredMessage question{.id = "m-1",
                                   .session_id = session->id,
                                   .role = Role::User,
                                   .content = "What does this function return?",
                                   .created_at = "2026-12-16T10:00:00.000Z"};
  const db::UsageRecord usage{.session_id = session->id,
                              .message_id = "m-1",
                              .provider = "groq",
                              .model = "llama-3.3-70b-versatile",
                              .prompt_tokens = 1200,
                              .completion_tokens = 3400,
                              .total_tokens = 4600,
                              .latency_ms = 900};
  const db::NewTransmission sent{.session_id = session->id,
                                 .provider = "Groq",
                                 .model = "llama-3.3-70b-versatile",
                                 .destination = "api.groq.com",
                                 .payload_preview = "What does this function return?",
                                 .context_sources = {"question"},
                                 .bytes_sent = 512};
  for (const auto& stored :
       {db::insert_message(**db, question), db::insert_usage(**db, usage), db::insert_transmission(**db, sent)}) {
    if (!stored) return ::testing::AssertionFailure() << stored.error().message();
  }
  return ::testing::AssertionSuccess();
}

// Presses keys one after the other: "Tab space".
bool press(const std::string& keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  std::istringstream names(keys);
  for (std::string name; names >> name;) argv.push_back(name);
  return succeeds(argv);
}

// Pixels of the accent colour (the teal of a switch that is on) in a picture, left of `right_of` excluded.
std::int64_t accent_pixels(const Picture& picture, int right_of) {
  std::int64_t count = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = std::max(right_of, 0); x < picture.width; ++x) {
      const auto at = (static_cast<std::size_t>(y) * picture.width + x) * 3;
      const int r = static_cast<unsigned char>(picture.rgb[at]);
      const int g = static_cast<unsigned char>(picture.rgb[at + 1]);
      const int b = static_cast<unsigned char>(picture.rgb[at + 2]);
      if (g > 150 && b > 150 && r < 120) ++count;
    }
  }
  return count;
}

// From the clicked tab of the sidebar, past the tabs below it, to the first control of its screen.
bool to_first_control(int tab) {
  std::string tabs;
  for (int below = tab + 1; below <= static_cast<int>(kTabs.size()); ++below) tabs += "Tab ";
  return press(tabs);
}

// The AI Models tab once its key row has the keyring's answer. The first read may still be on its way when
// the tab first shows ("Checking the keyring…"); after it the page keeps the statuses it read and shows them
// at once. So the tab is shown anew until two showings look the same.
std::optional<Picture> models_tab_answered(const std::string& settings) {
  std::optional<Picture> previous;
  std::optional<Picture> now;
  const bool alike = wait_until(
      [&] {
        if (!show_settings_tab(settings, kGeneral) || !show_settings_tab(settings, kModels)) return false;
        previous = std::exchange(now, settled_picture(settings, 10s));
        return now && previous && differing_pixels(*now, *previous) < 100;
      },
      60s);
  return alike ? now : std::nullopt;
}

std::filesystem::path artifact(std::string_view name) { return std::filesystem::path(TAVIK_ARTIFACTS_DIR) / name; }

std::string tab_file(std::string_view tab, std::string_view part) {
  std::string name = "settings-";
  for (const char c : tab) name += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.append(part).append(".png");
}

TEST(SettingsApplication, EveryTabWorksAgainstTheRunningProgram) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(150));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& test_dir = desktop.test_dir;
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir);
  ASSERT_TRUE(keyring.ready()) << read_all(test_dir / "keyring.err");
  // Only the keyring may answer for the key.
  const fakes::ScopedEnv no_environment_key("GROQ_API_KEY", std::nullopt);

  const std::filesystem::path& logs = desktop.logs;
  // Started once the opacity row has been seen off; it runs to the end of the test.
  std::optional<ChildProcess> compositor;
  // The defaults, stored: the provider starts as Groq.
  ASSERT_TRUE(store_program_settings(Settings{}));
  ASSERT_TRUE(store_history());

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();
  const auto stored_until = [&](const auto& holds) {
    return wait_until(
        [&] {
          const auto settings = stored_settings();
          return settings && holds(*settings);
        },
        10s);
  };

  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed with its page" << program_diagnostics();
  const std::string settings = open_settings_window(30s);
  ASSERT_FALSE(settings.empty()) << "the settings window never showed" << program_diagnostics();

  {
    SCOPED_TRACE("opacity: off without a compositing desktop; on once one starts, and the overlay follows it");
    ASSERT_TRUE(show_settings_tab(settings, kAppearance));
    const auto opaque_only = settled_picture(settings, 10s);
    ASSERT_TRUE(opaque_only);
    EXPECT_TRUE(save_picture(*opaque_only, artifact("settings-appearance-no-compositing.png")));
    // The opacity row is off: the keyboard passes over it to the next slider, the text size.
    ASSERT_TRUE(to_first_control(kAppearance));
    ASSERT_TRUE(press("Home"));
    ASSERT_TRUE(stored_until([](const Settings& s) { return s.appearance.font_scale < 0.86f; }))
        << "text size " << stored_settings().value_or(Settings{}).appearance.font_scale
        << (save_screen(artifact("settings-appearance-keys.png")) ? " (see settings-appearance-keys.png)" : "")
        << program_diagnostics();
    EXPECT_FLOAT_EQ(stored_settings().value_or(Settings{}).appearance.opacity, 0.92f);
    // Back to the whole size, a step at a time, each stored.
    ASSERT_TRUE(press("Right Right Right"));
    ASSERT_TRUE(stored_until([](const Settings& s) { return s.appearance.font_scale > 0.99f; }));

    compositor.emplace(std::vector<std::string>{"xcompmgr", "-n"}, (test_dir / "xcompmgr.log").string());
    ASSERT_TRUE(wait_until(screen_composited, 10s)) << "the compositing manager never took the screen";
    // The window hears of it: the row turns on and its hint changes.
    std::optional<Picture> see_through;
    ASSERT_TRUE(settled_picture_where(
        settings, [&](const Picture& picture) { return differing_pixels(picture, *opaque_only) > 200; }, see_through,
        10s))
        << "the opacity row never turned on" << program_diagnostics();
    EXPECT_TRUE(save_picture(*see_through, artifact("settings-appearance-compositing.png")));
    const auto before = settled_picture(overlay, 10s);
    ASSERT_TRUE(before);
    ASSERT_TRUE(show_settings_tab(settings, kAppearance));
    ASSERT_TRUE(to_first_control(kAppearance));
    ASSERT_TRUE(press("Home"));
    ASSERT_TRUE(stored_until([](const Settings& s) { return s.appearance.opacity < 0.36f; }))
        << "opacity " << stored_settings().value_or(Settings{}).appearance.opacity << program_diagnostics();
    // The overlay lets the screen behind it through: its pixels change, its page does not.
    std::optional<Picture> after;
    EXPECT_TRUE(settled_picture_where(
        overlay, [&](const Picture& picture) { return differing_pixels(picture, *before) > 1000; }, after, 10s))
        << "the overlay kept its look";
    (void)save_screen(artifact("settings-opacity-least.png"));
  }

  {
    SCOPED_TRACE("Pin in the overlay flips \"Hide when it loses focus\" in General");
    ASSERT_TRUE(show_settings_tab(settings, kGeneral));
    const auto pinned = settled_picture(settings, 10s);
    ASSERT_TRUE(pinned);
    const auto panel = area_on_screen(overlay);
    const auto window = area_on_screen(settings);
    ASSERT_TRUE(panel && window);
    // The switches line up along the window's right edge, clear of the overlay, whose own header changes too.
    const int switches = panel->x + panel->width - window->x;
    // "Pinned" is the first of the header's buttons on the right: Pinned, Screen, Listen.
    ASSERT_TRUE(click_in(overlay, panel->width - 124, 15));
    ASSERT_TRUE(stored_until([](const Settings& s) { return s.general.hide_on_blur; })) << program_diagnostics();
    // One switch more is on: the accent fills its track.
    std::optional<Picture> unpinned;
    EXPECT_TRUE(settled_picture_where(
        settings,
        [&](const Picture& picture) {
          return accent_pixels(picture, switches) > accent_pixels(*pinned, switches) + 150;
        },
        unpinned, 10s))
        << accent_pixels(*pinned, switches) << " accent pixels, then "
        << (unpinned ? accent_pixels(*unpinned, switches) : -1);
    (void)save_screen(artifact("settings-unpinned.png"));
  }

  {
    SCOPED_TRACE("a picture of every tab");
    // The unpinned overlay hides once the settings window has the focus, and no longer covers it.
    ASSERT_TRUE(click_in(settings, 45, 600));
    EXPECT_TRUE(wait_until([&] { return visible_overlay().empty(); }, 10s));
    for (int index = 0; index < static_cast<int>(kTabs.size()); ++index) {
      ASSERT_TRUE(show_settings_tab(settings, index)) << kTabs[index];
      const auto top = settled_picture(settings, 10s);
      ASSERT_TRUE(top) << kTabs[index];
      EXPECT_TRUE(save_picture(*top, artifact(tab_file(kTabs[index], "")))) << kTabs[index];
      // A screen taller than the window is pictured at its end too.
      ASSERT_TRUE(succeeds({"xdotool", "mousemove", "--window", settings, "600", "400", "click", "--repeat", "40",
                            "--delay", "10", "5"}));
      const auto end = settled_picture(settings, 10s);
      if (end && differing_pixels(*top, *end) > 0) {
        EXPECT_TRUE(save_picture(*end, artifact(tab_file(kTabs[index], "-end")))) << kTabs[index];
      }
    }
  }

  {
    SCOPED_TRACE("the provider, to Mock and back");
    ASSERT_TRUE(show_settings_tab(settings, kModels));
    const auto groq = settled_picture(settings, 10s);
    ASSERT_TRUE(groq);
    // The provider menu is the screen's first control; Mock is its last choice, Groq its first.
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("End"));
    ASSERT_TRUE(stored_until([](const Settings& s) { return s.providers.active == ProviderId::Mock; }))
        << program_diagnostics();
    // Stored first, then drawn once the answer reaches the page.
    std::optional<Picture> mock;
    EXPECT_TRUE(settled_picture_where(
        settings, [&](const Picture& picture) { return differing_pixels(picture, *groq) > 5000; }, mock, 10s))
        << "the screen did not change for Mock";
    ASSERT_TRUE(show_settings_tab(settings, kModels));
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("Home"));
    ASSERT_TRUE(stored_until([](const Settings& s) { return s.providers.active == ProviderId::Groq; }))
        << program_diagnostics();
    ASSERT_TRUE(show_settings_tab(settings, kModels));
    std::optional<Picture> back;
    EXPECT_TRUE(settled_picture_where(
        settings, [&](const Picture& picture) { return differing_pixels(picture, *groq) < 100; }, back, 10s))
        << "Groq's panel did not come back as it was";
  }

  {
    SCOPED_TRACE("an API key goes to the keyring only, and is removed");
    const std::string api_key = "gsk_settingsWindowTest_4f9a2c71e0b8";
    const std::vector<std::string> lookup = {"secret-tool", "lookup", "account", "groq"};
    ASSERT_TRUE(output_of(lookup).empty());
    // Past the provider menu, the key field.
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("Tab"));
    ASSERT_TRUE(succeeds({"xdotool", "type", "--delay", "20", api_key}));
    const auto typed = settled_picture(settings, 10s);
    ASSERT_TRUE(typed);
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(wait_until([&] { return program_logged("secrets.stored"); }, 10s)) << program_diagnostics();
    EXPECT_EQ(output_of(lookup), api_key);
    // The key's row says where it is kept and offers Remove; the banner asking for a key goes.
    std::optional<Picture> stored;
    EXPECT_TRUE(settled_picture_where(
        settings, [&](const Picture& picture) { return differing_pixels(picture, *typed) > 5000; }, stored, 10s));
    (void)save_screenshot(settings, artifact("settings-key-stored.png"));
    for (const auto& place :
         {database(), std::filesystem::path(database().string() + "-wal"), logs, program_output()}) {
      EXPECT_EQ(read_all(place).find(api_key), std::string::npos) << "the key is in " << place;
    }

    // The field keeps the focus; past the disabled Save, Remove.
    ASSERT_TRUE(press("Tab space"));
    ASSERT_TRUE(wait_until([&] { return program_logged("secrets.cleared"); }, 10s)) << program_diagnostics();
    EXPECT_TRUE(wait_until([&] { return output_of(lookup).empty(); }, 5s));
  }

  {
    SCOPED_TRACE("Delete all history, in two steps");
    for (const auto table : kHistoryTables) ASSERT_GT(rows_in(database(), table), 0) << table;
    ASSERT_TRUE(show_settings_tab(settings, kData));
    // The first control of the screen asks; the focus moves to Cancel, and "Delete everything" is before it.
    ASSERT_TRUE(to_first_control(kData));
    ASSERT_TRUE(press("space"));
    EXPECT_TRUE(settled_picture(settings, 10s));
    (void)save_screenshot(settings, artifact("settings-data-confirm.png"));
    for (const auto table : kHistoryTables)
      EXPECT_GT(rows_in(database(), table), 0) << table << " emptied before the answer";
    ASSERT_TRUE(press("shift+Tab space"));
    ASSERT_TRUE(wait_until([&] { return program_logged("data.history.cleared"); }, 10s)) << program_diagnostics();
    for (const auto table : kHistoryTables) EXPECT_EQ(rows_in(database(), table), 0) << table;
  }

  {
    SCOPED_TRACE("Reset to defaults");
    ASSERT_NE(stored_settings(), Settings{});
    ASSERT_TRUE(show_settings_tab(settings, kData));
    // Past "Delete all history".
    ASSERT_TRUE(to_first_control(kData));
    ASSERT_TRUE(press("Tab space"));
    EXPECT_TRUE(stored_until([](const Settings& s) { return s == Settings{}; })) << program_diagnostics();
  }

  EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
}

// A key saved by an earlier run, and a desktop login that did not unlock the keyring: the program reads the
// key as locked everywhere, unlocks it from AI Models through the keyring's own dialog while its windows and
// shortcut keep answering, and removes it only once the keyring lets it.
TEST(SettingsApplication, AKeyInALockedKeyringIsUnlockedFromAIModels) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(150));
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& test_dir = desktop.test_dir;
  const fakes::ScopedEnv no_environment_key("GROQ_API_KEY", std::nullopt);
  const std::string api_key = "gsk_lockedKeyringTest_7c1e94b2d05a";
  {
    const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir);
    ASSERT_TRUE(keyring.ready()) << read_all(test_dir / "keyring.err");
    ASSERT_TRUE(secrets::set_api_key(secrets::kServiceName, ProviderId::Groq, api_key));
  }
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir, PrivateKeyring::Start::Locked);
  ASSERT_TRUE(keyring.ready()) << read_all(test_dir / "keyring.err");
  const std::vector<std::string> listed = {"secret-tool", "search", "--all", "service",
                                           std::string(secrets::kServiceName)};
  ASSERT_NE(output_of(listed).find("[/"), std::string::npos);
  ASSERT_TRUE(store_program_settings(Settings{}));

  Program tavik(TAVIK_BINARY, program_output().string());
  ASSERT_TRUE(tavik.started());
  ASSERT_TRUE(wait_until([] { return program_logged("app.ready"); }, 30s)) << "no app.ready" << program_diagnostics();
  const std::string overlay = summon_overlay(30s);
  ASSERT_FALSE(overlay.empty()) << "the overlay never showed with its page" << program_diagnostics();

  {
    SCOPED_TRACE("a question fails with the locked wording, not as a missing key");
    ASSERT_TRUE(succeeds({"xdotool", "type", "--delay", "20", "Is the keyring open?"}));
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(wait_until([] { return program_logged("agent.turn.failed"); }, 30s)) << program_diagnostics();
    EXPECT_TRUE(program_logged("its API key is in a locked keyring")) << program_diagnostics();
    EXPECT_FALSE(program_logged("no API key has been set")) << program_diagnostics();
    // The overlay grows to hold the failure; the picture waits until it has.
    std::optional<Picture> failed;
    EXPECT_TRUE(settled_picture_where(
        overlay,
        [](const Picture& picture) {
          if (picture.height == 0) return false;
          // Painted to its bottom edge: the window's last row is the panel's, not the unpainted black.
          const auto last_row = static_cast<std::size_t>(picture.height - 1) * picture.width * 3;
          return std::any_of(picture.rgb.begin() + static_cast<std::ptrdiff_t>(last_row), picture.rgb.end(),
                             [](char byte) { return static_cast<unsigned char>(byte) > 24; });
        },
        failed, 10s));
    if (failed) (void)save_picture(*failed, artifact("overlay-key-locked.png"));
  }

  const std::string settings = open_settings_window(30s);
  ASSERT_FALSE(settings.empty()) << "the settings window never showed" << program_diagnostics();
  // The pinned overlay stays over the settings window until its shortcut hides it.
  ASSERT_TRUE(press("ctrl+space"));
  ASSERT_TRUE(wait_until([] { return visible_overlay().empty(); }, 10s));
  const auto locked = models_tab_answered(settings);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(save_picture(*locked, artifact("settings-key-locked.png")));

  {
    SCOPED_TRACE("Unlock: the keyring's dialog, a row that says so, and the shortcut once the dialog closes");
    // Past the provider menu and the key field (Save is disabled while it is empty), Unlock.
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("Tab Tab space"));
    std::string dialog;
    ASSERT_TRUE(wait_until([&] { return !(dialog = keyring_dialog()).empty(); }, 20s)) << program_diagnostics();
    // The row's dot pulses while it waits, so the picture is taken as it is rather than once it settles. That
    // the page repaints for the back end's word at all shows that the program's loop is not held by the
    // dialog, which holds the keyboard and the pointer of the whole display while it is open.
    std::optional<Picture> waiting;
    EXPECT_TRUE(wait_until(
        [&] {
          waiting = window_pixels(settings);
          return waiting && differing_pixels(*waiting, *locked) > 500;
        },
        10s))
        << "the key row never said that it waits for the keyring";
    if (waiting) (void)save_picture(*waiting, artifact("settings-key-unlocking.png"));
    (void)save_screen(artifact("settings-key-unlock-dialog.png"));

    ASSERT_FALSE(keyring_dialog().empty()) << "the dialog closed by itself";
    ASSERT_TRUE(answer_keyring_dialog(dialog, {PrivateKeyring::kPassword}));
    ASSERT_TRUE(wait_until([] { return program_logged("secrets.keyring.unlocked"); }, 10s)) << program_diagnostics();
    std::optional<Picture> unlocked;
    EXPECT_TRUE(settled_picture_where(
        settings,
        [&](const Picture& picture) {
          return differing_pixels(picture, *locked) > 500 && waiting && differing_pixels(picture, *waiting) > 500;
        },
        unlocked, 10s))
        << "the key row did not follow the unlocked keyring";
    if (unlocked) (void)save_picture(*unlocked, artifact("settings-key-unlocked.png"));

    // With the dialog gone, the keyboard is back, and the summoning shortcut with it.
    ASSERT_TRUE(press("ctrl+space"));
    EXPECT_TRUE(wait_until([] { return !visible_overlay().empty(); }, 10s)) << "the shortcut went unanswered";
    ASSERT_TRUE(press("ctrl+space"));
    EXPECT_TRUE(wait_until([] { return visible_overlay().empty(); }, 10s)) << "the shortcut went unanswered";
  }

  {
    SCOPED_TRACE("Remove on a keyring locked again: dismissed changes nothing, answered removes the key");
    ASSERT_TRUE(succeeds({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                          "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                          "array:objpath:/org/freedesktop/secrets/collection/login"}));
    // Made anew, the screen reads the key as locked: past the key field, the disabled Save and Unlock, Remove.
    ASSERT_TRUE(show_settings_tab(settings, kGeneral));
    ASSERT_TRUE(show_settings_tab(settings, kModels));
    // The panel reads the keyring anew each time it shows.
    std::optional<Picture> locked_again;
    EXPECT_TRUE(settled_picture_where(
        settings, [&](const Picture& picture) { return differing_pixels(picture, *locked) < 100; }, locked_again, 10s))
        << "the key does not read as locked again";
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("Tab Tab Tab space"));
    std::string dialog;
    ASSERT_TRUE(wait_until([&] { return !(dialog = keyring_dialog()).empty(); }, 20s)) << program_diagnostics();
    ASSERT_TRUE(dismiss_keyring_dialog(dialog));
    ASSERT_TRUE(wait_until([] { return keyring_dialog().empty(); }, 10s));
    EXPECT_TRUE(settled_picture(settings, 10s));
    (void)save_screenshot(settings, artifact("settings-key-remove-dismissed.png"));
    EXPECT_NE(output_of(listed).find("[/"), std::string::npos) << "the key went without the keyring's leave";
    EXPECT_FALSE(program_logged("secrets.cleared")) << program_diagnostics();

    ASSERT_TRUE(show_settings_tab(settings, kModels));
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("Tab Tab Tab space"));
    ASSERT_TRUE(wait_until([&] { return !(dialog = keyring_dialog()).empty(); }, 20s)) << program_diagnostics();
    ASSERT_TRUE(answer_keyring_dialog(dialog, {PrivateKeyring::kPassword}));
    ASSERT_TRUE(wait_until([] { return program_logged("secrets.cleared"); }, 10s)) << program_diagnostics();
    EXPECT_EQ(output_of(listed).find("[/"), std::string::npos) << "the key is still in the keyring";
  }

  {
    SCOPED_TRACE("quitting while a save waits on the dialog closes the dialog and stores nothing");
    ASSERT_TRUE(succeeds({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                          "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                          "array:objpath:/org/freedesktop/secrets/collection/login"}));
    ASSERT_TRUE(show_settings_tab(settings, kModels));
    ASSERT_TRUE(to_first_control(kModels));
    ASSERT_TRUE(press("Tab"));
    ASSERT_TRUE(succeeds({"xdotool", "type", "--delay", "20", "gsk_neverStored_0a1b2c"}));
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(wait_until([] { return !keyring_dialog().empty(); }, 20s)) << program_diagnostics();
    EXPECT_EQ(tavik.stop(SIGTERM, 20s), 0) << program_diagnostics();
    EXPECT_TRUE(wait_until([] { return keyring_dialog().empty(); }, 10s)) << "the dialog outlived the program";
    EXPECT_FALSE(program_logged("secrets.stored")) << program_diagnostics();
  }
}

}  // namespace
