#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/payloads.hpp"

namespace tavik::audio::capture {

// What a capture thread tells its starter once: the device it opened, or why it could not.
using DeviceReport = std::variant<AudioDevice, std::string>;

// Rung by each of several report channels as its report comes (or its sender goes without one), so that a starter
// waiting on all of them wakes for whichever answers first.
class ReportBell {
 public:
  std::uint64_t rings() const {
    const std::scoped_lock lock(mutex_);
    return rings_;
  }

  void ring() {
    {
      const std::scoped_lock lock(mutex_);
      ++rings_;
    }
    rung_.notify_all();
  }

  // Waits until the bell has rung since it had rung `seen` times, `deadline` passes or `stop` is requested.
  void wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    (void)rung_.wait_until(lock, stop, deadline, [&] { return rings_ != seen; });
  }

 private:
  mutable std::mutex mutex_;  // guards rings_
  std::condition_variable_any rung_;
  std::uint64_t rings_ = 0;
};

namespace detail {
struct ReportSlot {
  std::mutex mutex;                     // guards the fields below but the bell
  std::condition_variable_any changed;  // a starter waits on it with a stop token
  std::optional<DeviceReport> report;
  bool sender_gone = false;
  std::shared_ptr<ReportBell> bell;  // rung once the sender has gone, if any
};
}  // namespace detail

// The capture thread's end. Sending never waits; a report nobody waits for any more is simply kept unread.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<detail::ReportSlot> slot) : slot_(std::move(slot)) {}
  ReportSender(ReportSender&&) noexcept = default;
  ReportSender& operator=(ReportSender&&) noexcept = default;
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;
  ~ReportSender() { finish(std::nullopt); }

  // Only the first report counts; the end is released with it.
  void send(DeviceReport report) { finish(std::move(report)); }

 private:
  void finish(std::optional<DeviceReport> report) {
    if (!slot_) return;
    {
      const std::scoped_lock lock(slot_->mutex);
      if (report) slot_->report = std::move(report);
      slot_->sender_gone = true;
    }
    slot_->changed.notify_all();
    if (slot_->bell) slot_->bell->ring();
    slot_.reset();
  }

  std::shared_ptr<detail::ReportSlot> slot_;
};

// The starter's end.
class ReportReceiver {
 public:
  explicit ReportReceiver(std::shared_ptr<detail::ReportSlot> slot) : slot_(std::move(slot)) {}

  // The report; none when `limit` passed first, `stop` was requested first or the sender went without one.
  std::optional<DeviceReport> receive_for(std::chrono::milliseconds limit, std::stop_token stop = {}) {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait_for(lock, stop, limit, [&] { return slot_->sender_gone; });
    return std::exchange(slot_->report, std::nullopt);
  }

  // Whether the capture thread has sent its report or gone without one: either way it is past its waits on the
  // sound server.
  bool sender_gone() const {
    if (!slot_) return false;
    const std::scoped_lock lock(slot_->mutex);
    return slot_->sender_gone;
  }

 private:
  std::shared_ptr<detail::ReportSlot> slot_;
};

// A channel for one report; `bell`, when given, is rung when the report comes or the sender goes without one.
inline std::pair<ReportSender, ReportReceiver> report_channel(std::shared_ptr<ReportBell> bell = nullptr) {
  auto slot = std::make_shared<detail::ReportSlot>();
  slot->bell = std::move(bell);
  return {ReportSender(slot), ReportReceiver(slot)};
}

}  // namespace tavik::audio::capture
