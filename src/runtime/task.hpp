#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tavik::runtime {

// Asks a task to stop. Copies share the request; holding one neither keeps the task alive nor joins it.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::stop_source source) : source_(std::move(source)) {}

  void abort() const {
    auto source = source_;
    source.request_stop();
  }
  bool is_aborted() const { return source_.stop_requested(); }

 private:
  std::stop_source source_{std::nostopstate};
};

// One body running on its own thread with a stop token. Every wait inside the body takes that token, so an
// abort takes effect at the body's next wait. Destroying a Task aborts it and waits for it to end.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;

  template <typename Body>
  requires std::invocable<Body, std::stop_token>
  static Task spawn(Body body) {
    Task task;
    task.state_ = std::make_shared<State>();
    task.thread_ = std::jthread([state = task.state_, body = std::move(body)](std::stop_token stop) mutable {
      run_guarded(*state, [&] { body(std::move(stop)); });
    });
    return task;
  }

  AbortHandle abort_handle() { return AbortHandle(thread_.get_stop_source()); }
  void abort() { thread_.request_stop(); }
  // Waits for the body to end. Must not be called from the task's own thread.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }
  // True when the body ended by an exception (logged as "runtime.task.panicked").
  bool panicked() const { return state_ && state_->panicked.load(std::memory_order_acquire); }

 private:
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
  };

  static void run_guarded(State& state, const std::function<void()>& body);

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Owns tasks whose end nobody waits for: finished ones are joined at the next spawn or reap, and the rest are
// aborted and joined when the set is destroyed (the exit path).
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_and_join_all(); }

  template <typename Body>
  requires std::invocable<Body, std::stop_token> AbortHandle spawn(Body body) {
    Task task = Task::spawn(std::move(body));
    AbortHandle handle = task.abort_handle();
    const std::scoped_lock lock(mutex_);
    reap_locked();
    tasks_.push_back(std::move(task));
    return handle;
  }

  // Joins the tasks that have ended.
  void reap_finished() {
    const std::scoped_lock lock(mutex_);
    reap_locked();
  }

  void abort_and_join_all();

 private:
  void reap_locked();

  std::mutex mutex_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace tavik::runtime
