// The start-up sequence on a headless shell: folders, logging, database, settings, transmission log, state,
// hotkeys, window policy, tray and the exit path. Each test that reads the log runs in a process of its own
// (CTest runs every test that way): only the first logger of a process is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app_fixture.hpp"
#include "core/settings_json.hpp"
#include "db/history.hpp"
#include "db/settings_row.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/manual_clock.hpp"

namespace tavik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::logged_events;
using ::testing::Not;
using testing::TempHome;
using Op = shell::HeadlessShell::WindowOperation;

// The returned callable owns the map, so it can outlive the braces that built it. The transparent
// std::less<> lets find take the string_view as it is. A name that is absent gives nullopt, while
// one stored as "" gives an empty string, so a case can tell unset from empty.
Environment environment_of(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Each row gives the variables and the two folders they must lead to. The data folder comes from
// XDG_DATA_HOME or else from HOME, the log folder from XDG_STATE_HOME, then HOME, then the data
// folder. A base that is not an absolute path counts as missing: "data" in the third row falls
// through to /home/ann/.local/share.
TEST(ResolveDirectories, FollowsTheBaseDirectoryConvention) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> variables;
    const char* data;
    const char* logs;
  };
  const Case cases[] = {
      {"both bases set",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/xdg/data"}, {"XDG_STATE_HOME", "/xdg/state"}},
       "/xdg/data/app.tavik.desktop",
       "/xdg/state/app.tavik.desktop/logs"},
      {"only a home",
       {{"HOME", "/home/ann"}},
       "/home/ann/.local/share/app.tavik.desktop",
       "/home/ann/.local/state/app.tavik.desktop/logs"},
      {"relative and empty bases are ignored",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", ""}},
       "/home/ann/.local/share/app.tavik.desktop",
       "/home/ann/.local/state/app.tavik.desktop/logs"},
      {"no state base and no home: logs beside the data",
       {{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "relative/home"}},
       "/xdg/data/app.tavik.desktop",
       "/xdg/data/app.tavik.desktop/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto directories = resolve_directories(environment_of(c.variables));
    ASSERT_TRUE(directories.has_value());
    EXPECT_EQ(directories->data, c.data);
    EXPECT_EQ(directories->logs, c.logs);
    // The database has no column in the table because its place follows from the data folder in
    // every row.
    EXPECT_EQ(directories->database, std::filesystem::path(c.data) / "tavik.db");
  }

  // A state base alone is not enough: the logs can fall back to the data folder, but nothing
  // stands in for a missing data base. The whole call then fails instead of returning a
  // half-filled result.
  const auto unresolved = resolve_directories(environment_of({{"XDG_STATE_HOME", "/xdg/state"}}));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().kind(), ErrorKind::Config);
  EXPECT_THAT(unresolved.error().message(), HasSubstr("could not resolve the app data directory: "));
}

// Runs the whole start-up against an empty home, compares what the shell recorded with the default
// settings, then exits and checks the log from first event to last.
TEST(Startup, FirstStartCreatesTheFilesRunsOnDefaultsAndLogsItsSequence) {
  TempHome home;
  shell::HeadlessShell shell;
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Application& app = **started;

  EXPECT_TRUE(std::filesystem::exists(home.database()));
  EXPECT_EQ(app.state().database_path(), home.database());
  EXPECT_EQ(app.state().log_directory(), home.log_dir());
  EXPECT_EQ(app.state().settings_snapshot(), Settings{});
  // Reads the row from the database itself, because the snapshot above looks the same whether the
  // defaults were saved or merely assumed.
  EXPECT_EQ(db::load_settings(*app.state().db())->origin, db::SettingsOrigin::NothingStored) << "nothing is saved";

  const auto bindings = app.state().hotkey_bindings();
  // Fatal on a mismatch, since the next line indexes both entries.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_TRUE(bindings[0].registered && bindings[1].registered);
  EXPECT_THAT(shell.registered_shortcuts(), ElementsAre("Control+Space", "Control+Alt+K"));

  // ElementsAre wants exactly these operations in this order, so a stray extra call on a window
  // fails here too. The opacity of 0.92 is what applies when no settings are stored.
  EXPECT_THAT(shell.operations(),
              ElementsAre(Op{"overlay", "set_always_on_top true"}, Op{"overlay", "set_skip_taskbar true"},
                          Op{"overlay", "set_content_protection true"}, Op{"overlay", "set_opacity 0.92"}));
  EXPECT_FALSE(shell.window("overlay")->visible);
  EXPECT_FALSE(shell.window("settings")->visible);
  // The drop-down lists of the dark pages are drawn dark too.
  EXPECT_EQ(shell.color_scheme(), shell::ColorScheme::Dark);

  const auto tray = shell.tray();
  // Must be fatal: the lines below dereference the optional.
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "tavik-tray");
  EXPECT_EQ(tray->title, "Tavik");
  EXPECT_EQ(tray->icon, shell.default_icon());
  using shell::TrayItem;
  using shell::TraySeparator;
  // The vectors are compared entry by entry, so the ids, labels, order and separators are all
  // fixed here. A change to the menu has to be made in this list as well.
  EXPECT_EQ(tray->menu, (std::vector<shell::TrayEntry>{
                            TrayItem{"show", "Summon Tavik"}, TrayItem{"settings", "Settings\u2026"}, TraySeparator{},
                            TrayItem{"pause", "Pause for 10 minutes"}, TrayItem{"resume", "Resume"},
                            TrayItem{"kill", "Emergency stop"}, TraySeparator{}, TrayItem{"quit", "Quit Tavik"}}));

  // Exit comes before the log is read because app.exit is the last event expected below.
  app.exit();
  EXPECT_TRUE(shell.registered_shortcuts().empty()) << "the exit path gives the shortcuts back";
  const std::string log = home.log_text();
  // No other event is allowed between these, so a start-up step that logs something new, or one
  // more migration on a fresh database, has to be added to the list.
  EXPECT_THAT(logged_events(log), ElementsAre("app.starting", "db.migration.applied", "db.migration.applied",
                                              "hotkeys.bound", "hotkeys.bound", "app.ready", "app.exit"));
  EXPECT_THAT(log, HasSubstr("INFO tavik_lib: app.starting version=0.1.0 platform=linux\n"));
  EXPECT_THAT(log, HasSubstr("INFO tavik_lib: app.ready\n"));
  EXPECT_THAT(log, HasSubstr("INFO tavik_lib: app.exit\n"));
}

// The stored opacity is the overlay's from the start, and the pages hear when a compositing manager stops or
// starts, until the program exits.
TEST(Startup, TheOverlayTakesTheStoredOpacityAndThePagesFollowTheCompositingManager) {
  TempHome home;
  Settings settings;
  settings.appearance.opacity = 0.45f;
  {
    // The inner scope closes this database before start-up opens the same file.
    auto db = db::Db::open(home.database());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db::save_settings(**db, settings).has_value());
  }
  shell::HeadlessShell shell;
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // The expected value keeps its f suffix because the setting is a float. Widened to double, 0.45f
  // is about 0.449999988, which is too far from the double 0.45 for this comparison.
  EXPECT_DOUBLE_EQ(shell.window("overlay")->opacity, 0.45f);

  // Drops what start-up itself recorded, so that the one event counted below can come only from
  // the change of capabilities.
  shell.clear_records();
  shell.set_capabilities({.content_protection = false, .skip_taskbar = true, .transparency = false});
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "capabilities:changed");
  EXPECT_EQ(nlohmann::json::parse(shell.events()[0].payload_json)["transparency"], false);

  (*started)->exit();
  // Transparency is switched back on after the exit. That is a real change, the kind that sent an
  // event a moment ago, so silence here shows that the pages are no longer told.
  shell.clear_records();
  shell.set_capabilities({.content_protection = false, .skip_taskbar = true, .transparency = true});
  EXPECT_TRUE(shell.events().empty());
}

// Each row starts from the same two entries, 365 days and 1 day old. With the default of 14 days
// the older one goes and one is left; with 0 days both lie before start-up and none is left. When
// the stored document cannot be read, the defaults run but must not prune, because the user's own
// choice is unknown, so both stay.
TEST(Startup, TransmissionLogIsTrimmedByTheStoredChoiceButNeverByStandInDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the settings row's text; none for no row
    std::size_t rows_left;
  };
  Settings cleared;
  cleared.privacy.keep_transmission_log = false;
  Settings no_retention;
  no_retention.privacy.transmission_log_retention_days = 0;
  const Case cases[] = {
      {"nothing stored: the default 14 days", std::nullopt, 1},
      {"unreadable document: nothing deleted", "{\"version\": 2, \"general\": [", 2},
      {"log turned off: all deleted", settings_to_json(cleared), 0},
      {"retention of 0 days: everything before start-up deleted", settings_to_json(no_retention), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    {
      // One entry a year old and one from yesterday.
      const auto now = std::chrono::system_clock::now();
      // The clock counts milliseconds since the epoch and starts a year back. The inserts below
      // pass no time of their own, so an entry's age comes from the clock handed to the database.
      fakes::ManualClock clock(
          std::chrono::duration_cast<std::chrono::milliseconds>((now - std::chrono::hours(24 * 365)).time_since_epoch())
              .count());
      auto db = db::Db::open(home.database(), clock.clock());
      ASSERT_TRUE(db.has_value()) << db.error().message();
      const db::NewTransmission entry{.provider = "Groq", .model = "m", .destination = "https://example.com"};
      ASSERT_TRUE(db::insert_transmission(**db, entry).has_value());
      // 365 days back plus 364 days forward leaves the second entry one day old, well inside the
      // 14 days.
      clock.advance(std::chrono::hours(24 * 364));
      ASSERT_TRUE(db::insert_transmission(**db, entry).has_value());
      if (c.stored) {
        auto connection = (*db)->lock();
        // Written with plain SQL because save_settings takes a Settings value and so could not
        // store the broken document of the second row.
        auto statement = connection->prepare("INSERT INTO settings (key, value, updated_at) VALUES ('app', ?1, '')");
        statement->bind_text(1, *c.stored);
        ASSERT_TRUE(statement->run().has_value());
      }
    }
    shell::HeadlessShell shell;
    auto started = Application::setup(shell, home.environment(), nullptr);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The limit of 10 is above the two entries inserted, so the size is the true number left.
    EXPECT_EQ(db::query_transmissions(*(*started)->state().db(), 10)->size(), c.rows_left);
    if (c.stored) {
      auto connection = (*started)->state().db()->lock();
      auto statement = connection->prepare("SELECT value FROM settings WHERE key = 'app'");
      // The row has to be there before its text is read; a start-up that deleted it would stop the
      // test here.
      ASSERT_EQ(statement->step(), true);
      EXPECT_EQ(statement->text(0), *c.stored) << "start-up writes nothing back";
    }
  }
}

// The stored text is not JSON at all, unlike the cut-off document in the test above. Start-up must
// still succeed and leave a trace in the log that the defaults took its place.
TEST(Startup, AnUnreadableStoredDocumentIsReportedAndTheDefaultsRun) {
  TempHome home;
  {
    auto db = db::Db::open(home.database());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->lock()
                    ->exec("INSERT INTO settings (key, value, updated_at) VALUES ('app', 'not json', '')")
                    .has_value());
  }
  shell::HeadlessShell shell;
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)->state().settings_snapshot(), Settings{});
  // Destroys the application first, so the log is read after its last line.
  started->reset();
  EXPECT_THAT(logged_events(home.log_text()),
              ::testing::Contains("settings.load.corrupt_document_replaced_with_defaults"));
}

// Three separate steps are made to fail in one run, each with its own text. The expected lines
// show how the message is built up: the kind of error, in one case the action that failed, then
// the shell's own words.
TEST(Startup, ALaterStepThatFailsIsLoggedAndStartUpGoesOn) {
  TempHome home;
  shell::HeadlessShell shell;
  shell.fail_operation("set_skip_taskbar", "no taskbar here");
  shell.fail_operation("create_tray", "no tray here");
  shell.fail_operation("set_color_scheme", "no theme here");
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(shell.tray().has_value());
  // The test does not call exit itself, yet app.exit is expected below: destroying the application
  // takes the exit path too.
  started->reset();
  const std::string log = home.log_text();
  EXPECT_THAT(log, HasSubstr("WARN tavik_lib: startup.window_policy.failed error=\"Desktop integration failed: "
                             "could not update taskbar visibility: no taskbar here\""));
  EXPECT_THAT(log, HasSubstr("WARN tavik_lib: startup.tray.failed error=\"Desktop integration failed: no tray here\""));
  EXPECT_THAT(log,
              HasSubstr("WARN tavik_lib: startup.theme.failed error=\"Desktop integration failed: no theme here\""));
  // Other events may appear as well; what matters is that start-up got to its end after the
  // failures and that the exit was logged.
  EXPECT_THAT(logged_events(log), ::testing::IsSupersetOf({"app.ready", "app.exit"}));
}

TEST(Startup, WithoutAnApplicationIconThereIsNoTray) {
  TempHome home;
  shell::HeadlessShell shell;
  // The tray shows the shell's default icon, so without one the tray step has nothing to show and
  // fails with a warning, while start-up as a whole succeeds.
  shell.set_default_icon(std::nullopt);
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(shell.tray().has_value());
  started->reset();
  EXPECT_THAT(home.log_text(), HasSubstr("WARN tavik_lib: startup.tray.failed error=\"Desktop integration failed: "
                                         "the application icon is missing\""));
}

// A tray the user turned off and an overlay that does not exist are not failures, so unlike in the
// two tests above no warning may be logged for them.
TEST(Startup, TrayIconTurnedOffAndNoOverlayLeaveTheirStepsOutSilently) {
  TempHome home;
  {
    auto db = db::Db::open(home.database());
    ASSERT_TRUE(db.has_value());
    Settings settings;
    settings.general.show_tray_icon = false;
    ASSERT_TRUE(db::save_settings(**db, settings).has_value());
  }
  shell::HeadlessShell shell;
  shell.remove_window("overlay");
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(shell.tray().has_value());
  // The operations recorded by a normal start are all on the overlay, so without that window the
  // record stays empty.
  EXPECT_TRUE(shell.operations().empty());
  started->reset();
  const std::string log = home.log_text();
  EXPECT_THAT(log, Not(HasSubstr("startup.tray.failed")));
  EXPECT_THAT(log, Not(HasSubstr("startup.window_policy.failed")));
  // Guards the two negative checks above, which would also pass on an empty log.
  EXPECT_THAT(log, HasSubstr("app.ready"));
}

TEST(Startup, ADatabaseFolderThatCannotBeMadeStopsStartUp) {
  TempHome home;
  // An ofstream does not create missing folders, so the root has to exist before the file is
  // written into it.
  std::filesystem::create_directories(home.root());
  // A plain file stands where a folder is needed, so creating anything below it fails. The
  // temporary stream closes at the end of the statement, which puts the file in place before
  // start-up.
  std::ofstream(home.root() / "a-file") << "not a folder";
  shell::HeadlessShell shell;
  auto started = Application::setup(shell, home.environment((home.root() / "a-file").string()), nullptr);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ErrorKind::Database);
  EXPECT_THAT(started.error().message(), HasSubstr("could not create"));
  // The database is opened before the hotkeys and the tray, so a failure there must leave neither
  // behind.
  EXPECT_TRUE(shell.registered_shortcuts().empty());
  EXPECT_FALSE(shell.tray().has_value());
}

// Fills a database, overwrites part of it and keeps a copy of the bytes. Start-up must then refuse
// the file, and comparing the bytes afterwards shows that it did not prune or repair anything
// first.
TEST(Startup, ADamagedDatabaseStopsStartUpNamesItsFileAndIsLeftAsItWas) {
  TempHome home;
  {
    auto db = db::Db::open(home.database());
    ASSERT_TRUE(db.has_value());
    // Old transmission records, which a start-up that went on would prune.
    const std::string row =
        "INSERT INTO transmission_log (provider, model, destination, context_sources, payload_preview, "
        "bytes_sent, created_at) VALUES ('groq', 'm', 'api.groq.com', '[]', printf('%.2000c', 'x'), 2000, "
        "'2000-01-01T00:00:00.000Z')";
    // Forty rows of 2000 characters come to at least 80000 bytes, about twenty pages of 4096, so
    // the pages overwritten below hold real content.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*db)->lock()->exec(row).has_value());
  }
  std::string bytes;
  {
    std::ifstream in(home.database(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Makes sure the loop below stays inside the string: it writes up to offset 20479, and the file
  // must be longer than 32768 bytes.
  ASSERT_GT(bytes.size(), 8u * 4096u);
  // Pages 3 to 5 overwritten with noise; the header on page 1 stays readable.
  std::uint32_t noise = 12345;
  for (std::size_t at = 2 * 4096; at < 5 * 4096; ++at) {
    // The unsigned arithmetic wraps by definition and the seed is fixed, so every run damages the
    // file in the same way. The top byte is used because the low bits of such a generator repeat
    // after a short cycle.
    noise = noise * 1103515245u + 12345u;
    bytes[at] = static_cast<char>(noise >> 24);
  }
  std::ofstream(home.database(), std::ios::binary | std::ios::trunc) << bytes;

  shell::HeadlessShell shell;
  auto started = Application::setup(shell, home.environment(), nullptr);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ErrorKind::Database);
  EXPECT_THAT(started.error().message(),
              HasSubstr("could not use " + home.database().string() + ": the file is damaged ("));
  std::ifstream in(home.database(), std::ios::binary);
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
  // files.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "the damaged file was written to";
  // The log exists although setup failed, which shows that logging is set up before the database
  // is checked. The text after "problem=" is left open.
  EXPECT_THAT(home.log_text(),
              HasSubstr("ERROR tavik_lib::db: db.integrity.failed path=" + home.database().string() + " problem="));
  EXPECT_TRUE(shell.registered_shortcuts().empty());
}

TEST(Startup, ALogFolderThatCannotBeMadeSendsTheLinesToStandardOutput) {
  TempHome home;
  std::filesystem::create_directories(home.root());
  std::ofstream(home.root() / "a-file") << "not a folder";
  shell::HeadlessShell shell;
  ::testing::internal::CaptureStdout();
  // The second argument moves the log base onto the plain file, while the data base keeps its
  // usual place, so the logs alone have no folder.
  auto started = Application::setup(shell, home.environment(std::nullopt, (home.root() / "a-file").string()), nullptr);
  // Ending the application while the capture still runs lets its last lines reach the captured
  // text as well.
  if (started) started->reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Checked only after the capture has ended, since a fatal failure returns at once and would
  // leave standard output redirected.
  ASSERT_TRUE(started.has_value());
  EXPECT_THAT(out, HasSubstr("app.starting"));
  EXPECT_THAT(out, HasSubstr("app.ready"));
}

}  // namespace
}  // namespace tavik
