/*
 * Tests how EventBacklog counts the bytes of the payloads it hands out and how wait_for_room()
 * holds a producer back while that count is over the limit. The tests play the pages by resetting
 * their SharedPayload holders. Where a producer runs on its own thread, the test polls waiting()
 * until it is blocked, and only then releases a payload or closes the backlog.
 */
#include "shell/event_backlog.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kOverhead = EventBacklog::kEventOverhead;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(EventBacklog, CountsAPayloadUntilItsLastHolderLetsItGoEvenAfterTheBacklogIsGone) {
  // Declared outside the block, so its payload is released only after the backlog's destructor has
  // run.
  SharedPayload outliving;
  {
    EventBacklog backlog;
    SharedPayload first = backlog.hold(std::string(1000, 'a'));
    SharedPayload copy = first;
    const SharedPayload second = backlog.hold("{}");
    EXPECT_EQ(*first, std::string(1000, 'a'));
    // The copy shares the first payload and adds nothing: 1000 bytes, 2 for "{}", and one overhead
    // for each of the two payloads.
    EXPECT_EQ(backlog.held_bytes(), 1000 + 2 + 2 * kOverhead);
    first.reset();
    EXPECT_EQ(backlog.held_bytes(), 1000 + 2 + 2 * kOverhead) << "a copy still holds the first payload";
    copy.reset();
    EXPECT_EQ(backlog.held_bytes(), 2 + kOverhead);
    outliving = backlog.hold("null");
  }
  EXPECT_EQ(*outliving, "null");
}

TEST(EventBacklog, AProducerWaitsWhileTooMuchIsOnItsWayAndGoesOnOnceThePagesTakeEnough) {
  // Exactly two one-byte payloads fit; the third goes over. The 60s patience outlasts the 10s
  // waits below, so giving up cannot pass for being let go.
  EventBacklog backlog(2 * (1 + kOverhead), 60s);
  SharedPayload first = backlog.hold("1");
  SharedPayload second = backlog.hold("2");
  backlog.wait_for_room();  // at the limit, not over it: no wait
  SharedPayload third = backlog.hold("3");

  auto producer = std::async(std::launch::async, [&] {
    backlog.wait_for_room();
    return backlog.held_bytes();
  });
  ASSERT_TRUE(wait_until([&] { return backlog.waiting() == 1; })) << "the producer did not wait";
  first.reset();  // a page took one: back at the limit
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_LE(producer.get(), 2 * (1 + kOverhead));
  EXPECT_EQ(backlog.waiting(), 0u);
}

TEST(EventBacklog, GivesUpOnPagesThatTakeNothingUntilTheyTakeSomethingAgain) {
  EventBacklog backlog(0, 1s);
  SharedPayload first = backlog.hold("1");
  SharedPayload second = backlog.hold("2");

  // Nothing is taken: the wait gives up after the patience, and the next one returns at once.
  backlog.wait_for_room();
  backlog.wait_for_room();
  EXPECT_EQ(backlog.held_bytes(), 2 * (1 + kOverhead));

  // Pages that take something again are waited for again, as the backlog is still over its limit.
  first.reset();
  auto producer = std::async(std::launch::async, [&] { backlog.wait_for_room(); });
  ASSERT_TRUE(wait_until([&] { return backlog.waiting() == 1; })) << "the producer did not wait again";
  // Brings the count to 0, which is at the limit of 0 and no longer over it.
  second.reset();
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(backlog.held_bytes(), 0u);
}

TEST(EventBacklog, ClosingLetsAWaitingProducerGoAndLaterWaitsReturnAtOnce) {
  EventBacklog backlog(0, 60s);
  const SharedPayload stuck = backlog.hold("stuck");
  auto producer = std::async(std::launch::async, [&] { backlog.wait_for_room(); });
  ASSERT_TRUE(wait_until([&] { return backlog.waiting() == 1; }));
  // The payload stays held, so only closing can end the wait before the 60s patience does.
  backlog.close();
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  backlog.wait_for_room();
  EXPECT_EQ(backlog.held_bytes(), 5 + kOverhead);
}

}  // namespace
}  // namespace tavik::shell
