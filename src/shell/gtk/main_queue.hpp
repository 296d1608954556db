#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <glib.h>

#include "core/result.hpp"

namespace tavik::shell::gtk {

// The one FIFO queue into the GLib main thread. Any thread posts; the main loop runs the functions in
// posting order. After close() nothing more runs: queued functions are dropped and later posts refused.
class MainQueue {
 public:
  // On the main thread.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // False when the queue is closed; the function is then destroyed unrun.
  bool post(std::function<void()> function);
  // On the main thread.
  void close();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  static gboolean drain(gpointer self);

  const std::thread::id main_thread_;
  std::mutex mutex_;  // guards queue_, source_id_ and closed_
  std::deque<std::function<void()>> queue_;
  guint source_id_ = 0;  // the idle source that will drain the queue; 0 when none is scheduled
  bool closed_ = false;
};

// Runs `work` on the main thread and answers its result: at once on the main thread, else by posting it and
// waiting. When the queue drops it unrun (the shell stopped), the answer is "the window shell has stopped".
template <typename T>
Result<T> call_on_main(MainQueue& queue, std::function<Result<T>()> work) {
  if (queue.on_main_thread()) return work();
  struct Outcome {
    std::mutex mutex;  // guards result
    std::condition_variable done;
    std::optional<Result<T>> result;
    void finish(Result<T> value) {
      const std::scoped_lock lock(mutex);
      if (!result) result.emplace(std::move(value));
      done.notify_all();
    }
  };
  // Finishes the call with the stopped error if the posted function is destroyed without running.
  struct Guard {
    explicit Guard(std::shared_ptr<Outcome> o) : outcome(std::move(o)) {}
    ~Guard() { outcome->finish(fail(TavikError::platform("the window shell has stopped"))); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<Outcome> outcome;
  };
  auto outcome = std::make_shared<Outcome>();
  auto guard = std::make_shared<Guard>(outcome);
  queue.post([guard, work = std::move(work)] { guard->outcome->finish(work()); });
  guard.reset();
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait(lock, [&] { return outcome->result.has_value(); });
  return std::move(*outcome->result);
}

}  // namespace tavik::shell::gtk
