/*
 * Gives application tests a throwaway home folder and a program started inside it on a headless
 * shell. TempHome owns the folder and hands out an Environment that leads to it, StartedApp passes
 * that to Application::setup, and logged_events() reduces the collected log text to its event
 * names.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tavik::testing {

// A home folder of its own with the data and state bases inside it, removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-app-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempHome() {
    // With an error code the removal does not throw for file system errors; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Two copies would both own the folder, and the first one destroyed would delete it under the
  // other.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_base() const { return root_ / "data"; }
  std::filesystem::path state_base() const { return root_ / "state"; }
  std::filesystem::path data_dir() const { return data_base() / "app.tavik.desktop"; }
  std::filesystem::path log_dir() const { return state_base() / "app.tavik.desktop" / "logs"; }
  std::filesystem::path database() const { return data_dir() / "tavik.db"; }

  // HOME, XDG_DATA_HOME and XDG_STATE_HOME inside the folder, unless overridden.
  Environment environment(std::optional<std::string> data_home = std::nullopt,
                          std::optional<std::string> state_home = std::nullopt) const {
    // The values are captured by copy, so the function does not depend on this object's lifetime.
    // Other names read as unset, which keeps the real environment out.
    return [root = root_, data_home = data_home.value_or((root_ / "data").string()),
            state_home =
                state_home.value_or((root_ / "state").string())](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return (root / "home").string();
      if (name == "XDG_DATA_HOME") return data_home;
      if (name == "XDG_STATE_HOME") return state_home;
      return std::nullopt;
    };
  }

  // Every line the log folder holds.
  std::string log_text() const {
    std::string text;
    std::error_code error;
    // A missing folder sets the error and gives no entries, so the text is empty. Files come in no
    // fixed order.
    for (const auto& entry : std::filesystem::directory_iterator(log_dir(), error)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

 private:
  std::filesystem::path root_;
};

// The events named in the log text, in order (the word after the target).
inline std::vector<std::string> logged_events(const std::string& text) {
  std::vector<std::string> events;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto target_end = line.find(": ");
    if (target_end == std::string::npos) continue;
    const auto start = target_end + 2;
    // "INFO tavik_lib: app.starting version=0.1.0" gives "app.starting". With no space after the
    // event, substr() stops at the end of the line.
    events.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return events;
}

// The count lives with the caller, so it can be read after the listener is gone; it must outlive
// the listener.
class CountingListener final : public Listener {
 public:
  explicit CountingListener(int& stops) : stops_(stops) {}
  std::vector<AudioDevice> devices() const override { return {}; }
  void stop() override { ++stops_; }

 private:
  int& stops_;
};

// The program started on a headless shell in a home of its own.
struct StartedApp {
  TempHome home;
  shell::HeadlessShell shell;
  // Declared last and so destroyed first, while the shell and the folder it was set up with still
  // exist.
  std::unique_ptr<Application> app;

  // ASSERT cannot be used in a constructor, so a failed setup is reported and leaves app null;
  // desktop() and state() must not be called then.
  StartedApp() {
    auto started = Application::setup(shell, home.environment(), nullptr);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (started) app = std::move(*started);
    // Drops what start-up recorded, so a test sees only what it causes itself.
    shell.clear_records();
  }
  Desktop desktop() { return app->desktop(); }
  AppState& state() { return app->state(); }
};

}  // namespace tavik::testing
