#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tavik::shell {

// An event's payload as the pages share it: one text, however many windows it goes to.
using SharedPayload = std::shared_ptr<const std::string>;

// The events on their way to the pages, counted from the moment the shell takes a payload until the last
// holder lets it go (every page it went to has run its delivery call, or it was dropped). A producer that can
// make events faster than the pages take them (the pieces of an answer from a fast server) waits for room, so
// what lies between it and the pages stays bounded instead of piling up, copy upon copy, in the queues.
// Thread-safe.
class EventBacklog {
 public:
  // What may be on its way before a producer waits.
  static constexpr std::size_t kDefaultLimit = std::size_t{4} << 20;
  // How long a waiting producer gives pages that take nothing at all before it goes on without them.
  static constexpr std::chrono::milliseconds kDefaultPatience{2000};
  // What one event costs besides its payload: its name, the queues' entries and the shared pointer's block.
  static constexpr std::size_t kEventOverhead = 256;

  explicit EventBacklog(std::size_t limit = kDefaultLimit, std::chrono::milliseconds patience = kDefaultPatience);
  ~EventBacklog();
  EventBacklog(const EventBacklog&) = delete;
  EventBacklog& operator=(const EventBacklog&) = delete;

  // The payload, counted for as long as any copy of the pointer lives; payloads may outlive the backlog.
  SharedPayload hold(std::string payload);

  // Returns once no more than the limit is held. A page that stopped taking events must not stop the producer
  // for good: when nothing is let go for the patience, the wait gives up, and later waits return at once until
  // something is let go again. Returns at once once closed. Never call it from the thread that lets the
  // payloads go.
  void wait_for_room();

  // No one waits any more (the shell has stopped delivering): waiting producers go on, later waits return.
  void close();

  // Bytes counted now.
  std::size_t held_bytes() const;
  // Producers waiting for room now.
  std::size_t waiting() const;

 private:
  struct State;
  struct Held;
  std::shared_ptr<State> state_;
};

}  // namespace tavik::shell
