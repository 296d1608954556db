#pragma once

// How a call to the keyring daemon ends early: the stop of the task that made it, or the daemon not answering
// in time. A hung daemon (stopped, swapping, deadlocked) or one the session bus cannot start would otherwise
// hold every call for D-Bus's own 25 seconds. Internal to the Secret Service store.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/error.hpp"

namespace tavik::secrets::detail {

// How long the keyring daemon has to answer one operation: a read, or each stretch of a write or an unlock
// before and after the dialog it may show.
inline constexpr std::chrono::milliseconds kCallDeadline{3000};
// How long a call made only to tidy up (dismissing a dialog nobody waits on any more) may take.
inline constexpr std::chrono::milliseconds kTidyUpDeadline{1000};

// The GCancellable of one store operation: cancelled when the operation's stop is requested, or when the
// deadline passes before the operation is over. The deadline is held off while a dialog waits on the user,
// who takes the time they need, and starts again once the dialog is over.
class Cancellation {
 public:
  explicit Cancellation(std::stop_token stop, std::chrono::milliseconds deadline = kCallDeadline);
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  ~Cancellation() = default;

  GCancellable* get() const { return cancellable_.get(); }
  bool cancelled() const { return g_cancellable_is_cancelled(cancellable_.get()) != FALSE; }
  // Whether the deadline passed: the calls were cancelled because the daemon did not answer, not by a stop.
  bool ran_out() const { return ran_out_.load(); }
  bool stopped() const { return stop_.stop_requested(); }

  // The user's time in a dialog does not count: the deadline waits until `restart_deadline`.
  void hold_deadline();
  void restart_deadline();

 private:
  struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };

  void watch(std::stop_token ended);

  std::stop_token stop_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;  // guards deadline_ and held_, which the watcher reads
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point deadline_;
  bool held_ = false;
  std::atomic<bool> ran_out_{false};
  std::unique_ptr<GCancellable, ObjectDeleter> cancellable_;
  std::stop_callback<Cancel> on_stop_;
  // Last: it ends, and is joined, before anything it uses goes.
  std::jthread watcher_;
};

// A GError of a Secret Service call as a TavikError: a call cut short by the deadline, or by D-Bus's own
// timeout, is the secret error kKeyringNotAnswering; one cut short by a stop is cancelled; a locked object is
// kKeyringLocked; anything else a secret error with the error's own text.
TavikError failure_of(const GError* error, const Cancellation& cancellation);

}  // namespace tavik::secrets::detail
