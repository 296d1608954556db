#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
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
  Channel(Key, std::size_t capacity) : slots_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  bool full() const { return count_ == slots_.size(); }

  void push(T&& value) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
    if (receiver_waiting_) has_items_.notify_one();
  }

  std::optional<T> pop() {
    std::optional<T> item = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (senders_waiting_ > 0) has_room_.notify_one();
    return item;
  }

  void add_sender() {
    const std::scoped_lock lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    const std::scoped_lock lock(mutex_);
    if (--senders_ == 0) has_items_.notify_all();
  }

  void drop_receiver() {
    std::vector<std::optional<T>> released;
    {
      const std::scoped_lock lock(mutex_);
      receiver_alive_ = false;
      // Buffered items nobody will read are released outside the lock.
      released.swap(slots_);
      count_ = 0;
    }
    has_room_.notify_all();
  }

  SendStatus send(T&& value, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A stopped task delivers nothing more, even when there is room.
    if (stop.stop_requested()) return receiver_alive_ ? SendStatus::Stopped : SendStatus::Closed;
    if (receiver_alive_ && full()) {
      ++senders_waiting_;
      has_room_.wait(lock, stop, [&] { return !receiver_alive_ || !full(); });
      --senders_waiting_;
    }
    if (!receiver_alive_) return SendStatus::Closed;
    if (full()) return SendStatus::Stopped;
    push(std::move(value));
    return SendStatus::Sent;
  }

  TrySendStatus try_send(T& value) {
    const std::scoped_lock lock(mutex_);
    if (!receiver_alive_) return TrySendStatus::Closed;
    if (full()) return TrySendStatus::Full;
    push(std::move(value));
    return TrySendStatus::Sent;
  }

  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (count_ == 0 && senders_ > 0) {
      receiver_waiting_ = true;
      has_items_.wait(lock, stop, [&] { return count_ > 0 || senders_ == 0; });
      receiver_waiting_ = false;
    }
    if (count_ == 0) return std::nullopt;
    return pop();
  }

  std::optional<T> try_receive() {
    const std::scoped_lock lock(mutex_);
    if (count_ == 0) return std::nullopt;
    return pop();
  }

  std::mutex mutex_;  // guards every field below
  std::condition_variable_any has_items_;
  std::condition_variable_any has_room_;
  std::vector<std::optional<T>> slots_;  // a ring of `capacity` slots, allocated once
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t senders_ = 1;
  std::size_t senders_waiting_ = 0;
  bool receiver_waiting_ = false;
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
    return channel_->send(std::move(value), std::move(stop));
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
