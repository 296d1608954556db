#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "secrets/key_store.hpp"

namespace tavik::fakes {

// An in-memory credential store with fault injection: a store that cannot be opened at all, or single
// operations (one account's read, any store, any remove) that fail with a description of their own. It can
// also stand locked, as a keyring does: reads of its entries fail with kKeyringLocked, and a write, a removal
// or an unlock opens its unlock dialog (told through the call's DialogWait), which the test answers. Or it can
// stand as a desktop with no keyring yet, where the first write opens the dialog that makes one. Its reads can
// be held, as a store that is slow to answer holds them, until the test lets them through or the read's stop
// is requested. Or it can hang as a keyring does: every operation fails at once as one left unanswered until
// its deadline.
class FakeCredentialStore final : public secrets::CredentialStore {
 public:
  // How the unlock dialog is answered: at once, or by a later `answer_dialog` (or a stop request).
  enum class Dialog { Unlocks, Dismissed, Held };

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account,
                                          std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (reads_held_) {
      ++held_reads_;
      changed_.notify_all();
      // Bounded, so that no read waits for ever on a test that never lets it through.
      // A read past its cancellation (its answer on its way) goes on whatever stop comes.
      const std::stop_token heeded = held_reads_heed_stop_ ? stop : std::stop_token();
      (void)changed_.wait_for(lock, heeded, std::chrono::seconds(10), [this] { return !reads_held_; });
      --held_reads_;
      if (heeded.stop_requested()) return fail(TavikError::cancelled());
    }
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (not_answering_) return fail(TavikError::secret(std::string(secrets::kKeyringNotAnswering)));
    if (const auto failing = failing_reads_.find(std::string(account)); failing != failing_reads_.end())
      return fail(TavikError::secret(failing->second));
    const auto found = entries_.find(key(service, account));
    if (found == entries_.end()) return std::optional<std::string>();
    if (locked_) return fail(TavikError::secret(std::string(secrets::kKeyringLocked)));
    return std::optional<std::string>(found->second);
  }

  Result<void> store(std::string_view service, std::string_view account, std::string_view secret,
                     const secrets::DialogWait& wait) override {
    std::unique_lock lock(mutex_);
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (not_answering_) return fail(TavikError::secret(std::string(secrets::kKeyringNotAnswering)));
    if (!has_keyring_) {
      TAVIK_TRY_VOID(answer_dialog(lock, wait, secrets::KeyringDialog::Create));
      has_keyring_ = true;
    }
    if (locked_) TAVIK_TRY_VOID(unlock_through_dialog(lock, wait));
    if (store_failure_) return fail(TavikError::secret(*store_failure_));
    entries_[key(service, account)] = std::string(secret);
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account, const secrets::DialogWait& wait) override {
    std::unique_lock lock(mutex_);
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (not_answering_) return fail(TavikError::secret(std::string(secrets::kKeyringNotAnswering)));
    if (locked_ && entries_.contains(key(service, account))) TAVIK_TRY_VOID(unlock_through_dialog(lock, wait));
    if (remove_failure_) return fail(TavikError::secret(*remove_failure_));
    entries_.erase(key(service, account));
    return {};
  }

  Result<bool> unlock(std::string_view, const secrets::DialogWait& wait) override {
    std::unique_lock lock(mutex_);
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (not_answering_) return fail(TavikError::secret(std::string(secrets::kKeyringNotAnswering)));
    if (!locked_ || entries_.empty()) return false;
    TAVIK_TRY_VOID(unlock_through_dialog(lock, wait));
    return true;
  }

  // Puts an entry in place directly, as another tool could have.
  void put(std::string_view service, std::string_view account, std::string_view secret) {
    const std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(secret);
  }

  std::optional<std::string> entry(std::string_view service, std::string_view account) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key(service, account));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  void make_unavailable(std::string description) {
    const std::lock_guard lock(mutex_);
    unavailable_ = std::move(description);
  }
  // Every operation fails as the keyring's do when it left them unanswered until their deadline, or answers again.
  void stop_answering(bool stopped = true) {
    const std::lock_guard lock(mutex_);
    not_answering_ = stopped;
  }
  // Reads of the account fail with `description`, as the keyring's own failure for that one entry.
  void fail_reads_of(std::string account, std::string description = "read refused by the fake") {
    const std::lock_guard lock(mutex_);
    failing_reads_[std::move(account)] = std::move(description);
  }
  void fail_stores(std::string description) {
    const std::lock_guard lock(mutex_);
    store_failure_ = std::move(description);
  }
  void fail_removes(std::string description) {
    const std::lock_guard lock(mutex_);
    remove_failure_ = std::move(description);
  }

  // Locks the store; its unlock dialog will be answered as `dialog` says.
  void lock(Dialog dialog) {
    const std::lock_guard lock(mutex_);
    locked_ = true;
    dialog_ = dialog;
  }
  // Takes the keyring away with everything in it; the dialog that makes a new one will be answered as `dialog`
  // says.
  void remove_keyring(Dialog dialog) {
    const std::lock_guard lock(mutex_);
    entries_.clear();
    has_keyring_ = false;
    locked_ = false;
    dialog_ = dialog;
  }
  bool locked() const {
    const std::lock_guard lock(mutex_);
    return locked_;
  }
  // Waits, at most `limit`, until a held dialog is open; whether it is.
  bool wait_for_open_dialog(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return dialog_open_; });
  }
  // Every read from now on waits until `let_reads_through`, or, unless told to go on whatever comes, until its
  // stop is requested.
  enum class OnStop { Cancel, GoOn };
  void hold_reads(OnStop on_stop = OnStop::Cancel) {
    const std::lock_guard lock(mutex_);
    reads_held_ = true;
    held_reads_heed_stop_ = on_stop == OnStop::Cancel;
  }
  // Waits, at most `limit`, until a read is held; whether one is.
  bool wait_for_held_read(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_reads_ > 0; });
  }
  void let_reads_through() {
    const std::lock_guard lock(mutex_);
    reads_held_ = false;
    changed_.notify_all();
  }
  // Answers the held dialog: true unlocks, false dismisses.
  void answer_dialog(bool unlocks) {
    const std::lock_guard lock(mutex_);
    held_answer_ = unlocks;
    changed_.notify_all();
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  Result<void> unlock_through_dialog(std::unique_lock<std::mutex>& lock, const secrets::DialogWait& wait) {
    TAVIK_TRY_VOID(answer_dialog(lock, wait, secrets::KeyringDialog::Unlock));
    locked_ = false;
    return {};
  }

  // Shows `shown` and waits for its answer as `dialog_` says; kind cancelled when it was dismissed or stopped.
  Result<void> answer_dialog(std::unique_lock<std::mutex>& lock, const secrets::DialogWait& wait,
                             secrets::KeyringDialog shown) {
    lock.unlock();
    if (wait.on_dialog) wait.on_dialog(shown);
    lock.lock();
    bool unlocks = dialog_ == Dialog::Unlocks;
    bool stopped = false;
    if (dialog_ == Dialog::Held) {
      dialog_open_ = true;
      changed_.notify_all();
      stopped =
          !changed_.wait_for(lock, wait.stop, std::chrono::seconds(10), [this] { return held_answer_.has_value(); });
      unlocks = held_answer_.value_or(false);
      held_answer_.reset();
      dialog_open_ = false;
    }
    lock.unlock();
    if (wait.on_dialog) wait.on_dialog(std::nullopt);
    lock.lock();
    if (stopped || !unlocks) return fail(TavikError::cancelled());
    return {};
  }

  mutable std::mutex mutex_;  // guards everything below: key operations may run on several threads
  std::condition_variable_any changed_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> unavailable_;
  bool not_answering_ = false;
  std::map<std::string, std::string> failing_reads_;  // account, and what its reads fail with
  std::optional<std::string> store_failure_;
  std::optional<std::string> remove_failure_;
  bool locked_ = false;
  bool has_keyring_ = true;
  Dialog dialog_ = Dialog::Dismissed;
  bool dialog_open_ = false;
  std::optional<bool> held_answer_;
  bool reads_held_ = false;
  bool held_reads_heed_stop_ = true;
  int held_reads_ = 0;
};

}  // namespace tavik::fakes
