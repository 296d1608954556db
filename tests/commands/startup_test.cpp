/*
 * Checks how the log of transmissions is trimmed when the program starts. Each case begins with
 * one old and one recent entry, trims with a given loaded document and counts what is left. Where
 * that document came from matters as much as what it says: if the stored one was unreadable,
 * nothing may be deleted. A failing delete is logged and does not stop the start.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/startup.hpp"

namespace tavik::commands {
namespace {

using namespace std::chrono_literals;
using db::testing::LogCapture;
using testing::CommandTest;

class StartupTransmissionLog : public CommandTest {
 protected:
  // One entry 20 days old and one from an hour ago.
  void SetUp() override {
    // The clock is set back before each insert to give that entry its age, then restored so that
    // the ages hold when a test trims the log.
    const auto now = clock.now();
    for (const auto age : {std::chrono::hours(24 * 20), std::chrono::hours(1)}) {
      clock.set(now - age);
      ASSERT_TRUE(db::insert_transmission(*database, {.provider = "Groq", .model = "m", .destination = "d"}));
    }
    clock.set(now);
  }
  std::int64_t entries() { return raw().integer("SELECT count(*) FROM transmission_log"); }
};

TEST_F(StartupTransmissionLog, FollowsTheStoredDocumentAndLeavesTheLogAloneWhenItWasUnreadable) {
  Settings keep;
  keep.privacy.transmission_log_retention_days = 14;
  Settings drop;
  drop.privacy.keep_transmission_log = false;
  // A retention of 14 days drops the 20 day old entry and keeps the hour old one, leaving 1. A log
  // that is turned off is emptied. An unreadable origin keeps both, even when the document in its
  // place says to drop the log.
  const struct {
    const char* name;
    db::LoadedSettings loaded;
    std::int64_t left;
  } cases[] = {
      {"kept, pruned by the retention", {keep, db::SettingsOrigin::Stored}, 1},
      {"nothing stored: the defaults are the user's", {Settings{}, db::SettingsOrigin::NothingStored}, 1},
      {"turned off", {drop, db::SettingsOrigin::Stored}, 0},
      {"unreadable, defaults in its place", {Settings{}, db::SettingsOrigin::Unreadable}, 2},
      {"unreadable, whatever the document in its place says", {drop, db::SettingsOrigin::Unreadable}, 2},
  };
  for (const auto& c : cases) {
    // SetUp has already run once before the test body, and the previous case may have deleted
    // rows, so each case clears the table and adds its two entries again.
    raw().exec("DELETE FROM transmission_log");
    SetUp();
    trim_transmission_log_at_startup(*database, c.loaded);
    EXPECT_EQ(entries(), c.left) << c.name;
  }
}

TEST_F(StartupTransmissionLog, AFailureIsLoggedAndStartUpGoesOn) {
  raw().exec("CREATE TRIGGER refuse BEFORE DELETE ON transmission_log BEGIN SELECT RAISE(ABORT, 'locked'); END");
  Settings drop;
  drop.privacy.keep_transmission_log = false;
  LogCapture logs;
  // The first call prunes by age and the second clears the whole log. Both meet the trigger, and
  // each failure is logged under its own name.
  trim_transmission_log_at_startup(*database, {Settings{}, db::SettingsOrigin::Stored});
  trim_transmission_log_at_startup(*database, {drop, db::SettingsOrigin::Stored});
  const std::string log = logs.take();
  EXPECT_NE(log.find("startup.prune_transmissions.failed"), std::string::npos) << log;
  EXPECT_NE(log.find("startup.clear_transmissions.failed"), std::string::npos) << log;
  EXPECT_EQ(entries(), 2);
}

}  // namespace
}  // namespace tavik::commands
