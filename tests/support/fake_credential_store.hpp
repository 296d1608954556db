#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "secrets/key_store.hpp"

namespace tavik::fakes {

// An in-memory credential store with fault injection: a store that cannot be opened at all, or single
// operations (one account's read, any store, any remove) that fail with a description of their own.
class FakeCredentialStore final : public secrets::CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    const std::lock_guard lock(mutex_);
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (failing_reads_.contains(std::string(account))) return fail(TavikError::secret("read refused by the fake"));
    const auto found = entries_.find(key(service, account));
    if (found == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }

  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::lock_guard lock(mutex_);
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (store_failure_) return fail(TavikError::secret(*store_failure_));
    entries_[key(service, account)] = std::string(secret);
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::lock_guard lock(mutex_);
    if (unavailable_) return fail(TavikError::secret(*unavailable_));
    if (remove_failure_) return fail(TavikError::secret(*remove_failure_));
    entries_.erase(key(service, account));
    return {};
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
  void fail_reads_of(std::string account) {
    const std::lock_guard lock(mutex_);
    failing_reads_.insert(std::move(account));
  }
  void fail_stores(std::string description) {
    const std::lock_guard lock(mutex_);
    store_failure_ = std::move(description);
  }
  void fail_removes(std::string description) {
    const std::lock_guard lock(mutex_);
    remove_failure_ = std::move(description);
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  mutable std::mutex mutex_;  // guards everything below: key operations may run on several threads
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> unavailable_;
  std::set<std::string> failing_reads_;
  std::optional<std::string> store_failure_;
  std::optional<std::string> remove_failure_;
};

}  // namespace tavik::fakes
