#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace tavik::runtime {

enum class SendStatus : std::uint8_t {
  Sent,
  Closed,   // the receiving end is gone; the value was dropped
  Stopped,  // the caller's stop token fired before the value went in; the value was dropped
};

enum class TrySendStatus : std::uint8_t {
  Sent,
  Full,    // no room right now; the value was left with the caller
  Closed,  // the receiving end is gone; the value was left with the caller
};

template <typename T>
class Sender;
template <typename T>
class Receiver;

// A bounded queue with many sending ends and one receiving end. The receiver sees every item that was sent,
// in order, even after the last sender is gone; only then does it see the channel as closed.
//
// Built for streams of many small items: a sender wakes the receiver only when it is asleep waiting (and
// only once however many items go in before it runs), a batch goes in under one lock, and the receiver can
// take everything queued in one take. Wake-ups are signalled after the lock is released, so the woken thread
// does not at once block on the lock its waker still holds.
template <typename T>
class Channel {
 public:
  // Opens a channel with room for `capacity` items (at least one).
  static std::pair<Sender<T>, Receiver<T>> open(std::size_t capacity) {
    auto channel = std::make_shared<Channel>(Key{}, capacity == 0 ? 1 : capacity);
    return {Sender<T>(channel), Receiver<T>(channel)};
  }

 private:
  struct Key {};

 public:
  Channel(Key, std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  std::size_t queued() const { return items_.size() - head_; }
  bool full() const { return queued() >= capacity_; }

  void add_sender() {
    const std::scoped_lock lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    bool last = false;
    {
      const std::scoped_lock lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) has_items_.notify_all();
  }

  void drop_receiver() {
    std::vector<T> released;
    {
      const std::scoped_lock lock(mutex_);
      receiver_alive_ = false;
      // Buffered items nobody will read are released outside the lock.
      released.swap(items_);
      head_ = 0;
    }
    has_room_.notify_all();
  }

  // Moves as many of `values` (from `next` on) as there is room for; answers whether the receiver must be
  // woken. The lock is held.
  bool push_some(std::span<T> values, std::size_t& next) {
    const std::size_t room = capacity_ - queued();
    const std::size_t count = std::min(room, values.size() - next);
    for (std::size_t i = 0; i < count; ++i) items_.push_back(std::move(values[next++]));
    return count > 0 && std::exchange(receiver_waiting_, false);
  }

  SendStatus send(std::span<T> values, const std::stop_token& stop) {
    std::size_t next = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      // A stopped task delivers nothing more, even when there is room.
      if (stop.stop_requested()) return receiver_alive_ ? SendStatus::Stopped : SendStatus::Closed;
      if (!receiver_alive_) return SendStatus::Closed;
      const bool wake = push_some(values, next);
      if (next == values.size()) {
        lock.unlock();
        if (wake) has_items_.notify_one();
        return SendStatus::Sent;
      }
      if (wake) has_items_.notify_one();
      ++senders_waiting_;
      has_room_.wait(lock, stop, [&] { return !receiver_alive_ || !full(); });
      --senders_waiting_;
    }
  }

  TrySendStatus try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return TrySendStatus::Closed;
    if (full()) return TrySendStatus::Full;
    std::size_t next = 0;
    const bool wake = push_some(std::span<T>(&value, 1), next);
    lock.unlock();
    if (wake) has_items_.notify_one();
    return TrySendStatus::Sent;
  }

  // Waits until something is queued or every sender is gone; answers whether something is queued. A stop
  // ends the wait early.
  bool wait_for_items(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    while (queued() == 0 && senders_ > 0 && !stop.stop_requested()) {
      // The first sender to put an item in clears the flag and is the only one to signal.
      receiver_waiting_ = true;
      has_items_.wait(lock, stop, [&] { return queued() > 0 || senders_ == 0; });
    }
    receiver_waiting_ = false;
    return queued() > 0;
  }

  // Lets waiting senders know there is room; called once the lock is released.
  void wake_senders(bool waiting, bool all) {
    if (!waiting) return;
    if (all)
      has_room_.notify_all();
    else
      has_room_.notify_one();
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    std::optional<T> item(std::move(items_[head_]));
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= capacity_) {
      // A receiver that never empties the queue still keeps it within twice its capacity.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    const bool senders_waiting = senders_waiting_ > 0;
    lock.unlock();
    wake_senders(senders_waiting, false);
    return item;
  }

  std::optional<T> receive(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!wait_for_items(lock, stop)) return std::nullopt;
    return pop(lock);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    if (queued() == 0) return std::nullopt;
    return pop(lock);
  }

  bool receive_all(std::vector<T>& into, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!wait_for_items(lock, stop)) return false;
    if (into.empty() && head_ == 0) {
      // The two buffers trade places, so neither end allocates once both have grown.
      into.swap(items_);
    } else {
      std::move(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), std::back_inserter(into));
    }
    items_.clear();
    head_ = 0;
    const bool senders_waiting = senders_waiting_ > 0;
    lock.unlock();
    wake_senders(senders_waiting, true);
    return true;
  }

  const std::size_t capacity_;
  std::mutex mutex_;  // guards every field below
  std::condition_variable_any has_items_;
  std::condition_variable_any has_room_;
  std::vector<T> items_;  // queued items are items_[head_..]
  std::size_t head_ = 0;
  std::size_t senders_ = 1;
  std::size_t senders_waiting_ = 0;
  bool receiver_waiting_ = false;  // the receiver is asleep and no sender has signalled it yet
  bool receiver_alive_ = true;
};

// A sending end. Copies are further sending ends; the channel closes for the receiver when the last one goes.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : channel_(other.channel_) {
    if (channel_) channel_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room (back-pressure), unless the receiver is gone or `stop` fires first.
  SendStatus send(T value, std::stop_token stop = {}) {
    if (!channel_) return SendStatus::Closed;
    return channel_->send(std::span<T>(&value, 1), stop);
  }

  // Sends every value, in order, under one lock while there is room, waiting for room as `send` does. The
  // values are moved from; those that did not go in (the answer is not Sent) are dropped. `values` is left
  // empty, ready for the next batch.
  SendStatus send_all(std::vector<T>& values, std::stop_token stop = {}) {
    SendStatus status = SendStatus::Closed;
    if (channel_) status = values.empty() ? SendStatus::Sent : channel_->send(std::span<T>(values), stop);
    values.clear();
    return status;
  }

  // Never waits. `value` is moved from only when the answer is Sent.
  TrySendStatus try_send(T& value) {
    if (!channel_) return TrySendStatus::Closed;
    return channel_->try_send(value);
  }
  TrySendStatus try_send(T&& value) { return try_send(value); }

  // Gives up this sending end now rather than at destruction.
  void release() {
    if (channel_) channel_->drop_sender();
    channel_.reset();
  }

 private:
  friend class Channel<T>;
  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<Channel<T>> channel_;
};

// The one receiving end. Dropping it closes the channel for every sender and releases the buffered items.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; none once every sender is gone and the buffer is drained, or when `stop` fires.
  std::optional<T> receive(std::stop_token stop = {}) {
    if (!channel_) return std::nullopt;
    return channel_->receive(std::move(stop));
  }

  std::optional<T> try_receive() {
    if (!channel_) return std::nullopt;
    return channel_->try_receive();
  }

  // Appends everything queued to `into` in one take, waiting while nothing is; false (nothing appended) once
  // every sender is gone and the buffer is drained, or when `stop` fires.
  bool receive_all(std::vector<T>& into, std::stop_token stop = {}) {
    if (!channel_) return false;
    return channel_->receive_all(into, stop);
  }

  void close() {
    if (channel_) channel_->drop_receiver();
    channel_.reset();
  }

 private:
  friend class Channel<T>;
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace tavik::runtime
