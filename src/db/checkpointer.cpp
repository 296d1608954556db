#include "db/checkpointer.hpp"

#include <sqlite3.h>

#include "logging/log.hpp"

namespace tavik::db {
namespace {

// The log size, in pages, at which a copy starts: SQLite's own default for its automatic copy.
constexpr int copy_at_pages = 1000;
// The log starts over only when a write transaction begins with every frame copied, which a copy running beside
// a steady stream of commits never sees; past this size the writer copies the rest itself, as SQLite would
// without the thread, so the log stays bounded. What the thread copied already is not copied again.
constexpr int writer_copies_at_pages = 4 * copy_at_pages;

int after_commit(void* checkpointer, sqlite3* writer, const char* schema, int pages) {
  // A copy that fails loses nothing and is tried again after the next commit.
  if (pages >= writer_copies_at_pages)
    sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  else if (pages >= copy_at_pages)
    static_cast<Checkpointer*>(checkpointer)->request();
  return SQLITE_OK;
}

}  // namespace

Checkpointer::Checkpointer(detail::ConnectionHandle connection)
    : connection_(std::move(connection)), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    const std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::attach(sqlite3* writer) { sqlite3_wal_hook(writer, after_commit, this); }

void Checkpointer::detach(sqlite3* writer) { sqlite3_wal_hook(writer, nullptr, nullptr); }

void Checkpointer::request() {
  {
    const std::lock_guard guard(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  wake_.notify_one();
}

std::unique_lock<std::mutex> Checkpointer::hold() { return std::unique_lock(copying_); }

void Checkpointer::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    wake_.wait(guard, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    guard.unlock();
    {
      const std::lock_guard copying(copying_);
      // Passive: copies what no reader still needs and never waits for the writer or a reader.
      const int code =
          sqlite3_wal_checkpoint_v2(connection_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (code != SQLITE_OK && (code & 0xff) != SQLITE_BUSY)
        log::warn("tavik_lib::db", "db.checkpoint.failed", {{"error", sqlite3_errmsg(connection_.get())}});
    }
    guard.lock();
  }
}

}  // namespace tavik::db
