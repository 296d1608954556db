#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "logging/logger.hpp"

namespace tavik::fakes {

// Installs the process-wide logger with the default filter, writing into a fresh temporary directory, so a
// test can read back what was logged. Only the first logger of a process is installed: use one per test
// process (CTest runs every test in a process of its own). `filter` replaces the default filter (the
// TAVIK_LOG syntax), for events below the default levels.
class LogCapture {
 public:
  explicit LogCapture(const std::optional<std::string>& filter = std::nullopt) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
    if (filter)
      ::setenv("TAVIK_LOG", filter->c_str(), 1);
    else
      ::unsetenv("TAVIK_LOG");
    guard_ = logging::install(directory_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    guard_.reset();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  bool installed() const { return guard_.has_value(); }

  // Writes out what is queued and answers every line logged so far; nothing logged later is kept.
  std::string finish() {
    guard_.reset();
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

 private:
  std::filesystem::path directory_;
  std::optional<logging::WriterGuard> guard_;
};

}  // namespace tavik::fakes
