/*
 * Checks that a stop request cuts a timer wait short, and that a task is finished after `join`
 * whether its body returned early or threw. The hour-long sleeps end in reasonable time only
 * through a stop. Bodies report back through a promise, a counter or the task's own flags.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Timer, RunsItsWholeDurationWhenNotStopped) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_for(20ms, std::stop_token{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(sleep_for(0ms, std::stop_token{}));
}

TEST(Task, AbortEndsATimerWaitInsideTheBody) {
  std::promise<bool> slept_fully;
  auto result = slept_fully.get_future();
  Task task = Task::spawn([&](std::stop_token stop) { slept_fully.set_value(sleep_for(1h, stop)); });
  task.abort_handle().abort();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  task.join();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(task.panicked());
}

TEST(Task, ABodyThatThrowsEndsThePanickedTaskOnly) {
  Task task = Task::spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  task.join();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(task.panicked());
}

TEST(TaskSet, AbortsAndJoinsWhatRemainsAtTheEnd) {
  std::atomic<int> ended{0};
  AbortHandle first;
  {
    TaskSet tasks;
    first = tasks.spawn([&](std::stop_token stop) {
      sleep_for(1h, stop);
      ++ended;
    });
    tasks.spawn([&](std::stop_token stop) {
      sleep_for(1h, stop);
      ++ended;
    });
    EXPECT_FALSE(first.is_aborted());
  }
  // Leaving the block destroyed the set, which aborted and joined both bodies, so the count is
  // settled here; `first` lives outside to be asked afterwards.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(first.is_aborted());
}

}  // namespace
}  // namespace tavik::runtime
