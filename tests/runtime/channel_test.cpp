/*
 * Checks the contract of a bounded channel with copyable sending ends and one receiver: order,
 * waiting for room, and the ways a wait can end. Blocking calls run on a second thread, where a
 * short wait that must fail shows they are really blocked before the test releases them by
 * receiving, closing or stopping. A receiver sees the end only when the queue is empty and no
 * sending end remains, so several tests depend on exactly when a sender is released.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests: a hang shows up as a failure, not as a stuck run.
template <typename T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds limit = 5s) {
  // Waiting does not consume the future, so a test can first check that it is not ready and later
  // check the same one again.
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(Channel, ReceiverDrainsEverythingSentBeforeTheLastSenderLeft) {
  auto [sender, receiver] = Channel<std::string>::open(4);
  // A copy is a full sending end of the same channel. Releasing the first one leaves it open, and
  // "c" still gets through.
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

// The value is passed as an lvalue and given up only on success, so a caller can retry or keep it
// after a refusal.
TEST(Channel, TrySendTellsFullFromClosedAndKeepsTheValue) {
  auto [sender, receiver] = Channel<std::string>::open(1);
  std::string first = "first";
  EXPECT_EQ(sender.try_send(first), TrySendStatus::Sent);
  std::string second = "second";
  EXPECT_EQ(sender.try_send(second), TrySendStatus::Full);
  EXPECT_EQ(second, "second");

  receiver.close();
  // The buffer is still full with "first", so this also shows that a closed channel is reported
  // before a full one.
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
  // Taking the result also frees the finished function and the sending end inside it. Without
  // that, the receive below would wait instead of reporting the end.
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, WaitingSenderLearnsThatTheReceiverLeft) {
  auto [sender, receiver] = Channel<int>::open(1);
  // Fills the only slot, so the next send has to wait.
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
  // The stopped send leaves nothing behind: the receive below gets 1, and the receive after it
  // finds the channel empty and waits.
  EXPECT_EQ(blocked_send.get(), SendStatus::Stopped);

  EXPECT_EQ(receiver.receive(), 1);
  std::stop_source receive_stop;
  auto blocked_receive =
      std::async(std::launch::async, [&rx = receiver, token = receive_stop.get_token()] { return rx.receive(token); });
  EXPECT_FALSE(ready_within(blocked_receive, 20ms));
  receive_stop.request_stop();
  ASSERT_TRUE(ready_within(blocked_receive));
  // The sender is still alive here, so the empty result comes from the stop and not from the end
  // of the channel. The value alone does not tell a caller which of the two happened.
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
}

TEST(Channel, ReceiveAllTakesEverythingQueuedInOrder) {
  auto [sender, receiver] = Channel<std::string>::open(8);
  std::vector<std::string> batch = {"a", "b", "c"};
  EXPECT_EQ(sender.send_all(batch), SendStatus::Sent);
  // A complete send empties the batch but leaves the vector usable, and it is filled again further
  // down.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(sender.send("d"), SendStatus::Sent);

  // What the caller already holds is kept and the queue is appended after it.
  std::vector<std::string> taken = {"held"};
  ASSERT_TRUE(receiver.receive_all(taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"held", "a", "b", "c", "d"}));
  EXPECT_EQ(receiver.try_receive(), std::nullopt);

  // Items left by single receives are taken from where those stopped.
  batch = {"e", "f", "g"};
  ASSERT_EQ(sender.send_all(batch), SendStatus::Sent);
  EXPECT_EQ(receiver.receive(), "e");
  taken.clear();
  ASSERT_TRUE(receiver.receive_all(taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"f", "g"}));

  sender.release();
  taken.clear();
  // False means that nothing was taken and nothing more will come, since the last sender has left
  // and the queue is empty.
  EXPECT_FALSE(receiver.receive_all(taken));
  EXPECT_TRUE(taken.empty());
}

// Fifty items pass through three slots, so one send_all call has to deliver its batch in parts,
// and the receiver may take items before the whole batch is in.
TEST(Channel, ABatchLargerThanTheRoomWaitsForRoomAndKeepsOrder) {
  auto [sender, receiver] = Channel<int>::open(3);
  auto producer = std::async(std::launch::async, [tx = std::move(sender)]() mutable {
    std::vector<int> batch;
    for (int i = 0; i < 50; ++i) batch.push_back(i);
    const SendStatus status = tx.send_all(batch);
    tx.release();  // the future keeps the function, and with it this end, until get()
    return status;
  });
  EXPECT_FALSE(ready_within(producer, 50ms));
  std::vector<int> received;
  std::vector<int> taken;
  while (receiver.receive_all(taken)) {
    // Never more than the room at once.
    EXPECT_LE(taken.size(), 3u);
    received.insert(received.end(), taken.begin(), taken.end());
    taken.clear();
  }
  ASSERT_TRUE(ready_within(producer));
  EXPECT_EQ(producer.get(), SendStatus::Sent);
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(received, expected);
}

// With room for two, a batch of four places 1 and 2 and then waits, so both causes strike in the
// middle of the batch.
TEST(Channel, ABatchCutShortByStopOrByTheReceiverLeavingSaysWhy) {
  struct Case {
    std::string name;
    bool close_receiver;  // otherwise the stop token fires
    SendStatus expected;
  };
  const std::vector<Case> cases = {{"stop", false, SendStatus::Stopped}, {"receiver gone", true, SendStatus::Closed}};
  for (const auto& c : cases) {
    auto [sender, receiver] = Channel<int>::open(2);
    std::stop_source stop;
    auto blocked = std::async(std::launch::async, [&tx = sender, token = stop.get_token()] {
      std::vector<int> batch = {1, 2, 3, 4};
      return tx.send_all(batch, token);
    });
    EXPECT_FALSE(ready_within(blocked, 20ms)) << c.name;
    if (c.close_receiver) {
      receiver.close();
    } else {
      stop.request_stop();
    }
    ASSERT_TRUE(ready_within(blocked)) << c.name;
    EXPECT_EQ(blocked.get(), c.expected) << c.name;
    if (!c.close_receiver) {
      // What fitted before the stop was delivered; the rest was dropped.
      sender.release();
      std::vector<int> taken;
      ASSERT_TRUE(receiver.receive_all(taken));
      EXPECT_EQ(taken, (std::vector<int>{1, 2})) << c.name;
    }
  }
}

// receive_all returns false for a stop as well as for the end, so a caller with a stop token has
// to check the token to tell them apart.
TEST(Channel, ReceiveAllWaitEndsOnStop) {
  auto [sender, receiver] = Channel<int>::open(1);
  std::stop_source stop;
  auto blocked = std::async(std::launch::async, [&rx = receiver, token = stop.get_token()] {
    std::vector<int> taken;
    return rx.receive_all(taken, token);
  });
  EXPECT_FALSE(ready_within(blocked, 20ms));
  stop.request_stop();
  ASSERT_TRUE(ready_within(blocked));
  EXPECT_FALSE(blocked.get());
  // The channel still works after the receiver stopped waiting.
  EXPECT_EQ(sender.send(7), SendStatus::Sent);
  EXPECT_EQ(receiver.receive(), 7);
}

// Several senders, each mixing single sends and batches, against a receiver alternating single receives and
// whole takes through a small buffer: nothing is lost or duplicated, each sender's items arrive in its order,
// and the receiver sees the end only after the last sender left.
TEST(Channel, ConcurrentSendersAndOneReceiverLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  auto [sender, receiver] = Channel<std::pair<int, int>>::open(16);
  std::vector<std::future<bool>> producers;
  for (int s = 0; s < kSenders; ++s) {
    // Each producer copies the sending end, which is why the original must be released after the
    // loop.
    producers.push_back(std::async(std::launch::async, [s, tx = sender]() mutable {
      std::vector<std::pair<int, int>> batch;
      for (int i = 0; i < kPerSender;) {
        // Mixes both ways of sending: 0 goes alone, then 1-5, 6-10, 11-15 and 16-20 go as batches,
        // and 21 goes alone again. The batch vector needs no clearing because a successful
        // send_all empties it.
        if (i % 7 == 0) {
          if (tx.send({s, i++}) != SendStatus::Sent) return false;
          continue;
        }
        for (int n = 0; n < 5 && i < kPerSender; ++n) batch.emplace_back(s, i++);
        if (tx.send_all(batch) != SendStatus::Sent) return false;
      }
      // The futures are read only after the receiving loop, and until then they would keep this
      // sending end alive, so the loop would never see the end.
      tx.release();
      return true;
    }));
  }
  // Drops the original end, which sends nothing but would otherwise hold the channel open for
  // ever.
  sender.release();

  std::vector<int> next(kSenders, 0);
  bool in_order = true;
  // For each sender, next holds the number expected from it. A gap, a repeat or a swap clears
  // in_order, and counting goes on from the item that arrived.
  const auto take = [&](const std::pair<int, int>& item) {
    if (item.second != next[static_cast<std::size_t>(item.first)]) in_order = false;
    next[static_cast<std::size_t>(item.first)] = item.second + 1;
  };
  std::vector<std::pair<int, int>> taken;
  for (int round = 0;; ++round) {
    if (round % 2 == 0) {
      auto one = receiver.receive();
      // No stop token is passed, so an empty result can only mean that every sender has left and
      // the queue is drained.
      if (!one) break;
      take(*one);
    } else {
      if (!receiver.receive_all(taken)) break;
      for (const auto& item : taken) take(item);
      taken.clear();
    }
  }
  for (auto& producer : producers) {
    ASSERT_TRUE(ready_within(producer));
    EXPECT_TRUE(producer.get());
  }
  EXPECT_TRUE(in_order);
  // Order alone would miss items lost at the tail; a final count of 5000 for each sender shows
  // that its last item arrived too.
  EXPECT_EQ(next, std::vector<int>(kSenders, kPerSender));
}

}  // namespace
}  // namespace tavik::runtime
