#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/connection_handle.hpp"

namespace tavik::db {

// Copies the write-ahead log back into the database file on a thread of its own, so that the write that
// happens to fill the log does not pay for the copy and its syncs. It owns its own connection to the file;
// `attach` makes a writing connection wake it after each commit that leaves the log at or past the usual
// size, and copy the rest itself once the log has grown to a few times that size without starting over. Every
// commit stays in the log until copied, so a copy that fails or lags loses nothing.
class Checkpointer {
 public:
  // `connection` is an open connection to the database in write-ahead-log mode, used by the thread only.
  explicit Checkpointer(detail::ConnectionHandle connection);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Waits for a copy in progress, then stops the thread.
  ~Checkpointer();

  // Replaces the writer's automatic copy with a wake-up of this thread. Detach before either goes away.
  void attach(sqlite3* writer);
  static void detach(sqlite3* writer);

  // Asks for a copy; cheap when one is already asked for.
  void request();

  // Waits for a copy in progress to end and keeps the thread from starting another while held: a copy that
  // must cut the log to nothing cannot run beside one (SQLite answers it "busy" at once, without waiting).
  std::unique_lock<std::mutex> hold();

 private:
  void run();

  detail::ConnectionHandle connection_;
  std::mutex mutex_;
  std::mutex copying_;  // held by the thread while it copies, and by `hold`
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it reads is ready
};

}  // namespace tavik::db
