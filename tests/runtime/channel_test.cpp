#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests: a hang shows up as a failure, not as a stuck run.
template <typename T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds limit = 5s) {
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(Channel, ReceiverDrainsEverythingSentBeforeTheLastSenderLeft) {
  auto [sender, receiver] = Channel<std::string>::open(4);
  Sender<std::string> second = sender;
  EXPECT_EQ(sender.send("a"), SendStatus::Sent);
  EXPECT_EQ(second.send("b"), SendStatus::Sent);
  sender.release();
  EXPECT_EQ(second.send("c"), SendStatus::Sent);
  second.release();

  EXPECT_EQ(receiver.receive(), "a");
  EXPECT_EQ(receiver.receive(), "b");
  EXPECT_EQ(receiver.receive(), "c");
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, TrySendTellsFullFromClosedAndKeepsTheValue) {
  auto [sender, receiver] = Channel<std::string>::open(1);
  std::string first = "first";
  EXPECT_EQ(sender.try_send(first), TrySendStatus::Sent);
  std::string second = "second";
  EXPECT_EQ(sender.try_send(second), TrySendStatus::Full);
  EXPECT_EQ(second, "second");

  receiver.close();
  EXPECT_EQ(sender.try_send(second), TrySendStatus::Closed);
  EXPECT_EQ(second, "second");
  EXPECT_EQ(sender.send("third"), SendStatus::Closed);
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
  auto [sender, receiver] = Channel<int>::open(2);
  auto producer = std::async(std::launch::async, [tx = std::move(sender)]() mutable {
    for (int i = 0; i < 100; ++i)
      if (tx.send(i) != SendStatus::Sent) return false;
    return true;
  });
  // The producer cannot run ahead of the buffer: it is still sending while nothing is received.
  EXPECT_FALSE(ready_within(producer, 50ms));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(receiver.receive(), i);
  ASSERT_TRUE(ready_within(producer));
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, WaitingSenderLearnsThatTheReceiverLeft) {
  auto [sender, receiver] = Channel<int>::open(1);
  ASSERT_EQ(sender.send(1), SendStatus::Sent);
  auto blocked = std::async(std::launch::async, [&tx = sender] { return tx.send(2); });
  EXPECT_FALSE(ready_within(blocked, 20ms));
  receiver.close();
  ASSERT_TRUE(ready_within(blocked));
  EXPECT_EQ(blocked.get(), SendStatus::Closed);
}

TEST(Channel, StopEndsTheWaitsOfBothEnds) {
  auto [sender, receiver] = Channel<int>::open(1);
  ASSERT_EQ(sender.send(1), SendStatus::Sent);
  std::stop_source stop;
  auto blocked_send =
      std::async(std::launch::async, [&tx = sender, token = stop.get_token()] { return tx.send(2, token); });
  EXPECT_FALSE(ready_within(blocked_send, 20ms));
  stop.request_stop();
  ASSERT_TRUE(ready_within(blocked_send));
  EXPECT_EQ(blocked_send.get(), SendStatus::Stopped);

  EXPECT_EQ(receiver.receive(), 1);
  std::stop_source receive_stop;
  auto blocked_receive =
      std::async(std::launch::async, [&rx = receiver, token = receive_stop.get_token()] { return rx.receive(token); });
  EXPECT_FALSE(ready_within(blocked_receive, 20ms));
  receive_stop.request_stop();
  ASSERT_TRUE(ready_within(blocked_receive));
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
}

}  // namespace
}  // namespace tavik::runtime
