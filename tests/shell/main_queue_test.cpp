/*
 * Runs MainQueue against the default GLib main context, with the test's thread as the main thread
 * and a second thread that posts. Work only runs while the test iterates that context, so each
 * test must pump it before expecting a result. Closing the queue drops pending work and answers
 * callers that wait.
 */
#include "shell/gtk/main_queue.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Pumps the context until done holds or five seconds pass. It returns nothing on a timeout, so
// callers must check their condition again.
void iterate_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
}

TEST(MainQueue, RunsFunctionsOnTheMainThreadInPostingOrder) {
  MainQueue queue;
  std::vector<int> order;
  std::vector<bool> on_main;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      // The index is copied because the loop variable has moved on, or is gone, by the time the
      // function runs.
      queue.post([&, i] {
        order.push_back(i);
        on_main.push_back(queue.on_main_thread());
      });
    }
  });
  poster.join();
  iterate_until([&] { return order.size() == 100; });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(std::count(on_main.begin(), on_main.end(), true), 100);
}

TEST(MainQueue, CallFromAnotherThreadWaitsForTheAnswer) {
  MainQueue queue;
  std::optional<Result<int>> answer;
  std::thread caller(
      [&] { answer = call_on_main<int>(queue, [&]() -> Result<int> { return queue.on_main_thread() ? 7 : -1; }); });
  // The caller blocks until the main thread runs its function, so joining before pumping would
  // hang.
  iterate_until([&] { return answer.has_value(); });
  caller.join();
  EXPECT_EQ(answer, Result<int>(7));
}

TEST(MainQueue, ClosedQueueDropsWorkAndWaitingCallersLearnWhy) {
  MainQueue queue;
  bool ran = false;
  queue.post([&] { ran = true; });
  std::optional<Result<int>> answer;
  std::thread caller([&] { answer = call_on_main<int>(queue, []() -> Result<int> { return 1; }); });
  // The call is queued (or about to be refused); closing answers it either way.
  std::this_thread::sleep_for(50ms);
  queue.close();
  caller.join();
  EXPECT_FALSE(queue.post([&] { ran = true; }));
  // Runs whatever is still pending in the context, so that ran staying false proves that neither
  // the early nor the late function got through.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Result<int>(fail(TavikError::platform("the window shell has stopped"))));
}

}  // namespace
}  // namespace tavik::shell::gtk
