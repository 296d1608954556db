/*
 * Tests the path of a log line from the logger through a bounded writer into daily files, and the
 * fallback to standard output. Time comes from a clock the test sets, and a temporary stream takes
 * the place of the console, so both can be checked exactly. File output is finished when the guard
 * is released, and the tests do that before they read a file. Console output can be read straight
 * after the write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "logging/test_env.hpp"
#include "logging/writer.hpp"

namespace tavik::logging {
namespace {

using log::Level;
using namespace std::chrono;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary stream standing in for standard output.
class Console {
 public:
  // The stream is closed by the deleter, and a file from tmpfile is removed when it is closed.
  Console() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* stream() const { return file_.get(); }
  std::string text() const {
    // A C stream may not go from writing to reading without a flush or a repositioning in between.
    // The rewind also makes the result start at the first byte written.
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string out;
    char chunk[512];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, file_.get())) out.append(chunk, n);
    return out;
  }

 private:
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file_;
};

// A clock the test moves by hand.
struct FakeClock {
  // Atomic, so that another thread may read the time while the test changes it.
  std::atomic<TimePoint> now{TimePoint{}};
  std::function<TimePoint()> function() {
    // The function keeps a pointer to this clock, so the clock has to outlive the logger that uses
    // it. The tests declare it first for that reason.
    return [this] { return now.load(); };
  }
};

Filter info_filter() { return *parse_filter("info"); }

// Holds every line until the test opens the gate (or 10 s pass), then records it.
class GatedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void open_gate() {
    const std::lock_guard lock(gate_mutex_);
    open_ = true;
    gate_.notify_all();
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(gate_mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::unique_lock lock(gate_mutex_);
    // The predicate also covers a gate that was opened before the wait began. The time limit keeps
    // a failing test from hanging.
    gate_.wait_for(lock, 10s, [this] { return open_; });
    // The payload is a view into the message, so its characters are copied before the call
    // returns.
    lines_.emplace_back(message.payload.begin(), message.payload.end());
  }
  void flush_() override {}

 private:
  // Separate from the mutex of the base class, which is held during sink_it_. Waiting on the gate
  // releases this one, so open_gate() can get in.
  std::mutex gate_mutex_;  // guards open_ and lines_
  std::condition_variable gate_;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(NonBlockingWriter, DropsAndCountsNewLinesWhileFullAndWritesTheRestInOrder) {
  auto sink = std::make_shared<GatedSink>();
  auto writer = NonBlockingWriter::start(sink, 3);
  ASSERT_TRUE(writer.has_value());
  std::vector<bool> taken;
  // The gate is closed, so nothing is finished while the five lines are pushed. The line waiting
  // in the sink must still count towards the three places, or "4" would be accepted whenever the
  // worker had already picked up "1".
  for (const char* line : {"1", "2", "3", "4", "5"}) taken.push_back((*writer)->push(TimePoint{}, line));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ((*writer)->dropped(), 2u);

  // Opened before the shutdown, which writes out the accepted lines and would otherwise wait for
  // the gate's time limit.
  sink->open_gate();
  (*writer)->shutdown();
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"1", "2", "3"}));
  // A push after the shutdown is refused but is not a drop caused by a full queue, so the count
  // stays at 2.
  EXPECT_FALSE((*writer)->push(TimePoint{}, "after"));
  EXPECT_EQ((*writer)->dropped(), 2u);
  EXPECT_EQ((*writer)->failed(), 0u);
}

TEST(DailyLogFile, FirstLineAtOrAfterUtcMidnightStartsTheNextDaysFile) {
  const testing::TempDir temp;
  const Console console;
  FakeClock clock;
  // One millisecond before the end of a leap day, so the next file must be named for 1 March.
  clock.now = sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms;
  auto opened = Logger::open(info_filter(), temp.path(),
                             {.clock = clock.function(), .console = console.stream(), .colour = true});
  ASSERT_TRUE(opened.guard.has_value());
  ASSERT_TRUE(opened.logger->writes_to_file());

  opened.logger->write(Level::Info, "tavik_lib", "before.midnight", {});
  clock.now = sys_days{2024y / March / 1};
  opened.logger->write(Level::Info, "tavik_lib", "at.midnight", {});
  // A line stamped before midnight that reaches the writer late stays in the new file: no going back.
  clock.now = sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms;
  opened.logger->write(Level::Info, "tavik_lib", "late.line", {});
  // The guard is released so that the three lines are in their files before these are read.
  opened.guard.reset();

  EXPECT_EQ(read_file(temp.path() / "tavik.log.2024-02-29"),
            "2024-02-29T23:59:59.999Z  INFO tavik_lib: before.midnight\n");
  // Lines stand in the order they were written, not in the order of their stamps. The colour
  // option is on, yet no escape codes appear in the files.
  EXPECT_EQ(read_file(temp.path() / "tavik.log.2024-03-01"),
            "2024-03-01T00:00:00.000Z  INFO tavik_lib: at.midnight\n"
            "2024-02-29T23:59:59.999Z  INFO tavik_lib: late.line\n");
  // The console stream was passed in, but with a usable file nothing goes there.
  EXPECT_EQ(console.text(), "");
}

TEST(DailyLogFile, TwoStartsOnOneDayAppendToTheSameFileInADirectoryTheyCreate) {
  const testing::TempDir temp;
  const auto directory = temp.path() / "state" / "app" / "logs";
  FakeClock clock;
  // The logger and its guard end with each turn, so the second start opens a file that the first
  // has finished with and must add to it, not empty it.
  for (const auto& [hour, event] : {std::pair{10h, "first.start"}, std::pair{11h, "second.start"}}) {
    clock.now = sys_days{2024y / May / 1} + hour;
    auto opened = Logger::open(info_filter(), directory, {.clock = clock.function()});
    ASSERT_TRUE(opened.guard.has_value());
    opened.logger->write(Level::Info, "tavik_lib", event, {});
  }
  EXPECT_EQ(read_file(directory / "tavik.log.2024-05-01"),
            "2024-05-01T10:00:00.000Z  INFO tavik_lib: first.start\n"
            "2024-05-01T11:00:00.000Z  INFO tavik_lib: second.start\n");
}

TEST(Logger, FallsBackToStandardOutputWhenTheLogDirectoryCannotBeUsed) {
  const testing::TempDir temp;
  std::ofstream(temp.path() / "plain-file") << "not a directory";
  // A directory takes the very name of the day's log file. The log directory itself can then be
  // used, but the file in it cannot be opened.
  std::filesystem::create_directories(temp.path() / "logs" / "tavik.log.2024-05-01");
  struct Case {
    std::string_view name;
    std::filesystem::path directory;
  };
  const std::vector<Case> cases = {
      {"directory under a plain file", temp.path() / "plain-file" / "logs"},
      {"day's file name taken by a directory", temp.path() / "logs"},
  };
  FakeClock clock;
  // The date has to match the name taken above, or the second case would open its file normally.
  clock.now = sys_days{2024y / May / 1} + 12h;
  for (const auto& c : cases) {
    const Console console;
    auto opened = Logger::open(info_filter(), c.directory,
                               {.clock = clock.function(), .console = console.stream(), .colour = false});
    // There is no guard to release without a file, so the console can be read right after the
    // write.
    EXPECT_FALSE(opened.guard.has_value()) << c.name;
    EXPECT_FALSE(opened.logger->writes_to_file()) << c.name;
    const log::Field fields[] = {{"case", c.name}};
    opened.logger->write(Level::Warn, "tavik_lib", "still.logged", fields);
    EXPECT_EQ(console.text(),
              fmt::format("2024-05-01T12:00:00.000Z  WARN tavik_lib: still.logged case=\"{}\"\n", c.name))
        << c.name;
  }
}

TEST(Logger, StandardOutputHasColourUnlessNoColorIsSetNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // Being set is not enough to turn colour off: an empty value counts the same as none.
  for (const auto& c : std::vector<Case>{{"1", false}, {"", true}, {std::nullopt, true}}) {
    const testing::ScopedEnv env("NO_COLOR", c.no_color);
    const std::string name = c.no_color ? "\"" + *c.no_color + "\"" : "unset";
    EXPECT_EQ(ansi_enabled(), c.colour) << name;
    const Console console;
    // The colour option is left out, so the logger has to decide by itself and must agree with
    // ansi_enabled().
    auto opened = Logger::open(info_filter(), std::nullopt, {.console = console.stream()});
    EXPECT_FALSE(opened.guard.has_value());
    opened.logger->write(Level::Info, "tavik_lib", "app.ready", {});
    const std::string text = console.text();
    EXPECT_NE(text.find("app.ready"), std::string::npos) << name;
    // One escape character anywhere counts as colour, so the check does not depend on the exact
    // codes.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << name;
  }
}

}  // namespace
}  // namespace tavik::logging
