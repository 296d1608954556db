/*
 * Keeps a running byte count of the payloads still in use and makes producers wait while it is
 * above the limit. hold() adds a payload's cost, and the destructor of Held takes the same cost
 * off and wakes the waiting producers. The State is owned jointly by the backlog and its payloads,
 * so a late release still finds its mutex and count.
 */
#include "shell/event_backlog.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tavik::shell {

struct EventBacklog::State {
  State(std::size_t limit, std::chrono::milliseconds patience) : limit(limit), patience(patience) {}

  void release(std::size_t bytes) {
    {
      const std::scoped_lock lock(mutex);
      held -= bytes;
      ++releases;
    }
    // Wakes all waiters, since a single release may make room for several and also restarts the
    // patience of those that stay.
    released.notify_all();
  }

  const std::size_t limit;
  const std::chrono::milliseconds patience;
  mutable std::mutex mutex;  // guards the members below
  std::condition_variable released;
  std::size_t held = 0;
  std::uint64_t releases = 0;  // how many payloads were let go so far
  std::size_t waiting = 0;     // producers in wait_for_room
  // The count of releases when a wait last gave up: no wait is worth starting before another release.
  std::optional<std::uint64_t> stalled_at;
  bool closed = false;
};

// A payload and what it was counted as; letting it go takes it off the count.
struct EventBacklog::Held {
  // Members initialise in declaration order, so text.size() reads the filled member, not the
  // moved-from parameter. A payload of 1000 bytes counts as 1256.
  Held(std::string payload, std::shared_ptr<State> owner)
      : text(std::move(payload)), counted(text.size() + kEventOverhead), state(std::move(owner)) {}
  ~Held() { state->release(counted); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  const std::string text;
  const std::size_t counted;
  const std::shared_ptr<State> state;
};

EventBacklog::EventBacklog(std::size_t limit, std::chrono::milliseconds patience)
    : state_(std::make_shared<State>(limit, patience)) {}

EventBacklog::~EventBacklog() { close(); }

SharedPayload EventBacklog::hold(std::string payload) {
  auto held = std::make_shared<Held>(std::move(payload), state_);
  {
    const std::scoped_lock lock(state_->mutex);
    state_->held += held->counted;
  }
  // The aliasing pointer shows the text but owns the Held, so dropping the last copy runs ~Held
  // and lowers the count.
  return SharedPayload(held, &held->text);
}

void EventBacklog::wait_for_room() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  const auto full = [&] { return !state.closed && state.held > state.limit; };
  // An empty stalled_at equals no count. After giving up at 7 releases, calls return here until
  // the count is 8.
  if (!full() || state.stalled_at == state.releases) return;
  std::uint64_t seen = state.releases;
  auto deadline = std::chrono::steady_clock::now() + state.patience;
  ++state.waiting;
  while (full()) {
    const bool timed_out = state.released.wait_until(lock, deadline) == std::cv_status::timeout;
    // Tested before the timeout, so a release that arrives together with it still counts as
    // progress and starts a new deadline. A spurious wake-up matches neither branch and waits on
    // with the old one.
    if (state.releases != seen) {
      seen = state.releases;
      deadline = std::chrono::steady_clock::now() + state.patience;
    } else if (timed_out) {
      state.stalled_at = state.releases;
      break;
    }
  }
  --state.waiting;
}

void EventBacklog::close() {
  {
    const std::scoped_lock lock(state_->mutex);
    state_->closed = true;
  }
  state_->released.notify_all();
}

std::size_t EventBacklog::held_bytes() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->held;
}

std::size_t EventBacklog::waiting() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->waiting;
}

}  // namespace tavik::shell
