/*
 * Cancels a keyring call on a stop or a missed deadline, then turns its error into one the callers
 * can tell apart. A stop cancels through the callback, a deadline through the watcher thread.
 */
#include "secrets/cancellation.hpp"

#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "secrets/key_store.hpp"

namespace tavik::secrets::detail {

// If the stop was already requested, the callback runs during construction and the object starts
// out cancelled.
Cancellation::Cancellation(std::stop_token stop, std::chrono::milliseconds deadline)
    : stop_(stop),
      limit_(deadline),
      deadline_(std::chrono::steady_clock::now() + deadline),
      cancellable_(g_cancellable_new()),
      on_stop_(std::move(stop), Cancel{cancellable_.get()}),
      watcher_([this](std::stop_token ended) { watch(std::move(ended)); }) {}

void Cancellation::hold_deadline() {
  const std::lock_guard lock(mutex_);
  held_ = true;
  changed_.notify_all();
}

void Cancellation::restart_deadline() {
  const std::lock_guard lock(mutex_);
  held_ = false;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  changed_.notify_all();
}

void Cancellation::watch(std::stop_token ended) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing with this copy shows whether a restart moved the deadline during the wait; if so,
    // the loop waits anew.
    const auto deadline = deadline_;
    const bool changed =
        held_ ? changed_.wait(lock, ended, [&] { return !held_; })
              : changed_.wait_until(lock, ended, deadline, [&] { return held_ || deadline_ != deadline; });
    if (ended.stop_requested()) return;
    if (!changed) break;
  }
  // Set before the cancel, so that whoever sees the cancelled call can already tell why.
  ran_out_.store(true);
  // Cancelling runs connected handlers on this thread, so the lock is released first.
  lock.unlock();
  g_cancellable_cancel(cancellable_.get());
}

TavikError failure_of(const GError* error, const Cancellation& cancellation) {
  const bool cut_short = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  // When both a stop and the deadline occurred, the stop wins.
  if (cut_short && !cancellation.stopped() && cancellation.ran_out())
    return TavikError::secret(std::string(kKeyringNotAnswering));
  if (cut_short) return TavikError::cancelled();
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return TavikError::secret(std::string(kKeyringNotAnswering));
  if (error != nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return TavikError::secret(std::string(kKeyringLocked));
  return TavikError::secret(error != nullptr && error->message != nullptr ? error->message
                                                                          : "the Secret Service failed");
}

}  // namespace tavik::secrets::detail
