/*
 * Posting appends to a deque under the mutex and schedules one idle source if none is pending;
 * that source runs the functions in rounds and goes away once the deque is empty. Functions run
 * with the mutex released, so they may post or close. Closing removes the source and discards the
 * rest.
 */
#include "shell/gtk/main_queue.hpp"

#include <exception>

#include "logging/log.hpp"

namespace tavik::shell::gtk {

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> function) {
  const std::scoped_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(function));
  // Scheduled under the lock, so close() always knows the source it has to remove.
  if (source_id_ == 0) source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  return true;
}

void MainQueue::close() {
  // Declared outside the locked block: destroying a dropped function can run code that posts
  // again, which would deadlock on the held mutex.
  std::deque<std::function<void()>> dropped;
  {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
    if (source_id_ != 0) g_source_remove(source_id_);
    source_id_ = 0;
    dropped.swap(queue_);
  }
}

gboolean MainQueue::drain(gpointer data) {
  auto& self = *static_cast<MainQueue*>(data);
  // Only what was queued when this round began, so a steady stream of posts cannot starve the loop.
  std::size_t round;
  {
    const std::scoped_lock lock(self.mutex_);
    round = self.queue_.size();
  }
  // With three queued and the first posting a fourth, this round runs three and the fourth waits
  // for the next.
  for (std::size_t i = 0; i < round; ++i) {
    std::function<void()> next;
    {
      const std::scoped_lock lock(self.mutex_);
      if (self.closed_ || self.queue_.empty()) break;
      next = std::move(self.queue_.front());
      self.queue_.pop_front();
    }
    // An exception must not unwind into GLib's C frames.
    try {
      next();
    } catch (const std::exception& error) {
      log::error("tavik_lib::shell", "shell.main_queue.task_failed", {{"error", std::string_view(error.what())}});
    } catch (...) {
      log::error("tavik_lib::shell", "shell.main_queue.task_failed", {{"error", "unknown exception"}});
    }
  }
  const std::scoped_lock lock(self.mutex_);
  if (self.closed_ || self.queue_.empty()) {
    // Cleared under the same lock as the empty check, so the next post schedules a new source.
    if (!self.closed_) self.source_id_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace tavik::shell::gtk
