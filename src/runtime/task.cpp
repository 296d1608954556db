/*
 * Keeps exceptions from leaving a task's thread, and joins the threads a set has collected.
 */
#include "runtime/task.hpp"

#include <exception>

#include "logging/log.hpp"

namespace tavik::runtime {

void Task::run_guarded(State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.panicked.store(true, std::memory_order_release);
    log::error("tavik_lib::runtime", "runtime.task.panicked", {{"error", error.what()}});
  } catch (...) {
    state.panicked.store(true, std::memory_order_release);
    log::error("tavik_lib::runtime", "runtime.task.panicked", {{"error", "unknown exception"}});
  }
  // Stored last, so a reader who sees finished also sees the final panicked.
  state.finished.store(true, std::memory_order_release);
}

void TaskSet::reap_locked() {
  // A finished task's thread has left its body, so joining it here does not wait.
  tasks_.remove_if([](Task& task) {
    if (!task.finished()) return false;
    task.join();
    return true;
  });
}

void TaskSet::abort_and_join_all() {
  std::list<Task> tasks;
  {
    const std::scoped_lock lock(mutex_);
    // Joining happens without the lock, so a body still using the set cannot deadlock with it.
    tasks.swap(tasks_);
  }
  // Every task is asked to stop before the first join, so they wind down together.
  for (Task& task : tasks) task.abort();
  for (Task& task : tasks) task.join();
}

}  // namespace tavik::runtime
