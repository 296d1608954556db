#include "logging/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "logging/glib_bridge.hpp"
#include "logging/line.hpp"
#include "logging/logger.hpp"

namespace tavik::logging {
namespace {

// Set once by `install` and never reset or freed: threads may still log while the process ends, so the
// installed logger outlives every static destructor.
std::atomic<const Logger*> installed_logger{nullptr};

std::mutex install_mutex;  // guards the one installation

}  // namespace

std::optional<WriterGuard> install(const std::optional<std::filesystem::path>& log_directory) {
  const std::lock_guard lock(install_mutex);
  if (installed_logger.load(std::memory_order_acquire) != nullptr) return std::nullopt;
  auto opened = Logger::open(env_filter(), log_directory);
  installed_logger.store(opened.logger.release(), std::memory_order_release);
  forward_glib_messages();
  return std::move(opened.guard);
}

}  // namespace tavik::logging

namespace tavik::log {

bool enabled(Level level, std::string_view target) noexcept {
  const auto* logger = logging::installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return level <= Level::Warn;
  return logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view event, std::span<const Field> fields) {
  if (const auto* logger = logging::installed_logger.load(std::memory_order_acquire)) {
    logger->write(level, target, event, fields);
    return;
  }
  // Before installation: warnings and errors to standard error, so nothing serious goes unseen.
  std::string line;
  logging::append_line(line, std::chrono::system_clock::now(), level, target, event, fields, false);
  std::fputs(line.c_str(), stderr);
}

}  // namespace tavik::log
