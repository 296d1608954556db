/*
 * Installs the process-wide logger into a temporary directory, logs through it directly and
 * through GLib, and reads the files back. The order matters: the filter variable is cleared before
 * install(), and the guard is released before the files are read. A separate test checks how GLib
 * domain names become log targets.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/glib_bridge.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/test_env.hpp"

namespace tavik::logging {
namespace {

// Every day's file in the directory, in name order (the test may run across UTC midnight).
std::string read_day_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
  // The iterator gives entries in no fixed order. Sorting by name puts the days in sequence
  // because the names differ in their date.
  std::ranges::sort(files);
  std::string text;
  for (const auto& file : files) {
    EXPECT_TRUE(file.filename().string().starts_with("tavik.log.")) << file;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

// One test: the process-wide logger is installed once per process.
TEST(Install, InstallsOnceWithTheDefaultFilterAndForwardsGlibMessages) {
  // A value in the environment of the test run would otherwise replace the default filter that is
  // checked below.
  const testing::ScopedEnv filter_variable("TAVIK_LOG", std::nullopt);
  const testing::TempDir temp;
  const auto directory = temp.path() / "logs";

  auto guard = install(directory);
  ASSERT_TRUE(guard.has_value());
  // The second call must fail before it touches the disk, so its directory may not even be
  // created.
  EXPECT_FALSE(install(temp.path() / "second").has_value());
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "second"));

  EXPECT_TRUE(log::enabled(log::Level::Info, "tavik_lib::db"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "tavik_lib::db"));
  log::info("tavik_lib", "app.starting", {{"version", "0.1.0"}, {"platform", "linux"}});
  log::debug("tavik_lib", "tray.menu.unhandled");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", "widget trouble");
  // The default filter lets gtk through from warn upwards, so this message is dropped while the
  // warning before it is kept.
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "%s", "chatty library");
  // A GLib critical is logged as ERROR, under the target made from its domain.
  g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "%s", "bad cast");
  // Releasing the guard gets the pending lines into the file, so the reading below finds them.
  // Logging afterwards is allowed but leaves no trace.
  guard.reset();
  log::warn("tavik_lib", "after.release");

  const std::string text = read_day_files(directory);
  EXPECT_NE(text.find(" INFO tavik_lib: app.starting version=0.1.0 platform=linux\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN gtk: glib.message message=\"widget trouble\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR glib::gobject: glib.message message=\"bad cast\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("tray.menu.unhandled"), std::string::npos) << text;
  EXPECT_EQ(text.find("chatty library"), std::string::npos) << text;
  EXPECT_EQ(text.find("after.release"), std::string::npos) << text;
}

// Letters are lowered, a hyphen becomes "::", and other characters such as the blank and the "!"
// become "_" one by one. An empty domain falls back to "glib".
TEST(GlibTarget, NamesDomainsAsLowerCasePaths) {
  EXPECT_EQ(glib_target("Gtk"), "gtk");
  EXPECT_EQ(glib_target("GLib-GObject"), "glib::gobject");
  EXPECT_EQ(glib_target("WebKit"), "webkit");
  EXPECT_EQ(glib_target("odd domain!"), "odd_domain_");
  EXPECT_EQ(glib_target(""), "glib");
}

}  // namespace
}  // namespace tavik::logging
