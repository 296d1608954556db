#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "db/db.hpp"
#include "logging/logger.hpp"

namespace tavik::db::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A clock the test moves by hand; copies share the same time.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start) : millis_(std::make_shared<std::atomic<std::int64_t>>(to_unix_millis(start))) {}

  Clock clock() const {
    return [millis = millis_] { return TimePoint(std::chrono::milliseconds(millis->load())); };
  }
  TimePoint now() const { return TimePoint(std::chrono::milliseconds(millis_->load())); }
  void advance(std::chrono::milliseconds by) { *millis_ += by.count(); }
  void set(TimePoint time) { *millis_ = to_unix_millis(time); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> millis_;
};

// 2024-05-01T09:30:00.250Z
inline TimePoint reference_time() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + hours{9} + minutes{30} + milliseconds{250};
}

// A second, independent connection for arranging fixtures and checking what reached the file.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &handle_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(handle_);
    sqlite3_busy_timeout(handle_, 5000);
  }
  ~RawDb() { sqlite3_close(handle_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }

  // A column of the first row as text ("" when there is no row or it is NULL).
  std::string text(const std::string& sql, int column = 0) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle_);
      return {};
    }
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, column) != SQLITE_NULL)
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    sqlite3_finalize(statement);
    return value;
  }

  std::int64_t integer(const std::string& sql, int column = 0) { return std::stoll(text(sql, column)); }

 private:
  sqlite3* handle_ = nullptr;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Collects what the process logger writes while it lives. The logger is installed once per process, writing
// plain lines to standard output with the default filter.
class LogCapture {
 public:
  LogCapture() {
    static const bool installed = [] {
      setenv("NO_COLOR", "1", 1);
      unsetenv("TAVIK_LOG");
      logging::install(std::nullopt);
      return true;
    }();
    (void)installed;
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture and returns the lines.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

inline std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// The database error text of a failed result, or a note that it did not fail as a database error.
template <typename T>
std::string database_failure(const Result<T>& result) {
  if (result) return "(succeeded)";
  if (result.error().kind() != ErrorKind::Database) return "(not a database error: " + result.error().debug() + ")";
  return database_error_text(result.error());
}

}  // namespace tavik::db::testing
