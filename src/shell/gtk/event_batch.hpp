#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::shell::gtk {

// The events on their way to one page. One delivery call is in flight at a time; what arrives meanwhile
// waits and goes in the next call, in arrival order, each still its own event. A page that keeps up gets
// every event at once; a busy page gets one call per turn of its loop instead of one per event.
class EventBatch {
 public:
  void add(std::string_view event, std::string_view payload_json) {
    waiting_.emplace_back(event);
    waiting_.emplace_back(payload_json);
  }

  // Whether a call should start now: something waits and no call is in flight.
  bool ready() const { return !in_flight_ && !waiting_.empty(); }

  // Everything waiting, as event name and payload by turns, for the call that starts now.
  std::vector<std::string> start() {
    in_flight_ = true;
    return std::exchange(waiting_, {});
  }

  // The call in flight has ended, delivered or not.
  void finish() { in_flight_ = false; }

 private:
  std::vector<std::string> waiting_;
  bool in_flight_ = false;
};

}  // namespace tavik::shell::gtk
