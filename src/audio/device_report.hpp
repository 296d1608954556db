#pragma once

#include <chrono>
#include <condition_variable>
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

namespace detail {
struct ReportSlot {
  std::mutex mutex;                     // guards every field below
  std::condition_variable_any changed;  // a starter waits on it with a stop token
  std::optional<DeviceReport> report;
  bool sender_gone = false;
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
    return receive_until(std::chrono::steady_clock::now() + limit, std::move(stop));
  }

  // The same with a deadline, which several waits can share.
  std::optional<DeviceReport> receive_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait_until(lock, stop, deadline, [&] { return slot_->sender_gone; });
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

inline std::pair<ReportSender, ReportReceiver> report_channel() {
  auto slot = std::make_shared<detail::ReportSlot>();
  return {ReportSender(slot), ReportReceiver(slot)};
}

}  // namespace tavik::audio::capture
