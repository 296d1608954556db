/*
 * Checks how the settings document is loaded from and saved to the settings table of a database
 * file in a temporary directory. The fixture opens one Db with a hand-driven clock, and the tests
 * call load_settings and save_settings on it. Separate RawDb connections to the same file plant
 * text or read back the stored row, so the file's content is judged apart from the code under
 * test.
 */
#include <gtest/gtest.h>

#include "core/settings_json.hpp"
#include "db/db_test_support.hpp"
#include "db/settings_row.hpp"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RawDb;
using testing::TempDir;

class SettingsRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(path(), clock.clock());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // db without checking it.
    ASSERT_TRUE(opened) << opened.error().debug();
    db = std::move(*opened);
  }

  std::filesystem::path path() const { return dir / "tavik.db"; }

  // Clears the table first so that the planted row is the only one. The text is pasted between
  // single quotes in the SQL, so it must contain none itself.
  void store_raw(const std::string& value) {
    RawDb raw(path());
    raw.exec("DELETE FROM settings");
    raw.exec("INSERT INTO settings (key, value, updated_at) VALUES ('app', '" + value +
             "', '2024-01-01T00:00:00.000Z')");
  }

  TempDir dir;
  ManualClock clock{testing::reference_time()};
  // Declared last and so destroyed first: the fixture lets go of its handle while the clock and
  // directory still exist.
  std::shared_ptr<Db> db;
};

TEST_F(SettingsRow, WithNothingStoredTheDefaultsAreUsedAndNothingIsWritten) {
  auto loaded = load_settings(*db);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->settings, Settings{});
  EXPECT_EQ(loaded->origin, SettingsOrigin::NothingStored);
  EXPECT_EQ(RawDb(path()).integer("SELECT count(*) FROM settings"), 0);
}

TEST_F(SettingsRow, SavingTwiceLeavesOneRowWithTheSecondDocumentAndTime) {
  Settings first;
  first.general.default_mode = Mode::Coding;
  ASSERT_TRUE(save_settings(*db, first));
  // The gap makes updated_at show which save wrote the row: 09:30:00.250 plus 90 s is the
  // 09:31:30.250 expected below.
  clock.advance(90s);
  Settings second = first;
  second.appearance.theme = Theme::Light;
  ASSERT_TRUE(save_settings(*db, second));

  RawDb raw(path());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(raw.text("SELECT key FROM settings"), "app");
  EXPECT_EQ(raw.text("SELECT value FROM settings"), settings_to_json(second));
  EXPECT_EQ(raw.text("SELECT updated_at FROM settings"), "2024-05-01T09:31:30.250Z");

  auto loaded = load_settings(*db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings, second);
  EXPECT_EQ(loaded->origin, SettingsOrigin::Stored);
}

TEST_F(SettingsRow, AStoredDocumentIsUpgradedAndNormalisedButNotWrittenBack) {
  struct Case {
    std::string name;
    std::string stored;
    bool hide_on_blur;
    std::uint32_t idle_minutes;
  };
  // The first four documents leave out the timeout, so 30 is the value loading fills in; the last
  // stores 0, which is raised to 1.
  const std::vector<Case> cases = {
      {"version 1 turns hiding on blur off", R"({"version":1,"general":{"hide_on_blur":true}})", false, 30},
      {"version 0 likewise", R"({"version":0,"general":{"hide_on_blur":true}})", false, 30},
      {"no version reads as version 2", R"({"general":{"hide_on_blur":true}})", true, 30},
      {"a newer version is accepted", R"({"version":7,"general":{"hide_on_blur":true}})", true, 30},
      {"out-of-range values are clamped", R"({"version":2,"general":{"session_idle_timeout_minutes":0}})", false, 1},
  };
  for (const auto& c : cases) {
    store_raw(c.stored);
    auto loaded = load_settings(*db);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().debug();
    EXPECT_EQ(loaded->origin, SettingsOrigin::Stored) << c.name;
    EXPECT_EQ(loaded->settings.version, 2u) << c.name;
    EXPECT_EQ(loaded->settings.general.hide_on_blur, c.hide_on_blur) << c.name;
    EXPECT_EQ(loaded->settings.general.session_idle_timeout_minutes, c.idle_minutes) << c.name;
    EXPECT_EQ(RawDb(path()).text("SELECT value FROM settings"), c.stored) << c.name;
  }
}

TEST_F(SettingsRow, AnUnreadableDocumentIsLoggedOnceReplacedByDefaultsAndKept) {
  for (const std::string stored : {"not json at all", R"({"version":"two"})", "[]"}) {
    store_raw(stored);
    // A new capture for each document, started after planting it, so the count of one belongs to
    // this load alone.
    testing::LogCapture log;
    auto loaded = load_settings(*db);
    const std::string lines = log.take();
    ASSERT_TRUE(loaded) << stored;
    EXPECT_EQ(loaded->settings, Settings{}) << stored;
    EXPECT_EQ(loaded->origin, SettingsOrigin::Unreadable) << stored;
    EXPECT_EQ(testing::occurrences(lines, "settings.load.corrupt_document_replaced_with_defaults error="), 1u) << lines;
    EXPECT_EQ(RawDb(path()).text("SELECT value FROM settings"), stored);
  }
}

TEST_F(SettingsRow, ABrokenLockFailsBothWays) {
  try {
    // The guard is destroyed while the exception unwinds the stack, which leaves the lock
    // poisoned; catching the exception does not undo that.
    auto connection = db->lock();
    throw std::runtime_error("ended while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(testing::database_failure(load_settings(*db)), "database lock was poisoned");
  EXPECT_EQ(testing::database_failure(save_settings(*db, Settings{})), "database lock was poisoned");
}

}  // namespace
}  // namespace tavik::db
