#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

#include "shell/event_backlog.hpp"

namespace tavik::shell::gtk {

struct BatchedEvent {
  std::string name;
  SharedPayload payload;  // shared with the other pages the event went to
};

// The events on their way to one page. One delivery call is in flight at a time; what arrives meanwhile
// waits and goes in the next call, in arrival order, each still its own event. A page that keeps up gets
// every event at once; a busy page gets one call per turn of its loop instead of one per event.
class EventBatch {
 public:
  void add(std::string_view event, SharedPayload payload) {
    waiting_.push_back({std::string(event), std::move(payload)});
  }

  // Whether a call should start now: something waits and no call is in flight.
  bool ready() const { return !calling_ && !waiting_.empty(); }

  // Everything waiting, in arrival order, for the call that starts now. The batch keeps the events until the
  // call has ended, so they count as on their way (see EventBacklog) until the page has run them.
  const std::vector<BatchedEvent>& start() {
    calling_ = true;
    in_call_ = std::exchange(waiting_, {});
    return in_call_;
  }

  // The call in flight has ended, delivered or not; its events are let go.
  void finish() {
    calling_ = false;
    in_call_.clear();
  }

 private:
  std::vector<BatchedEvent> waiting_;
  std::vector<BatchedEvent> in_call_;
  bool calling_ = false;
};

// The arguments of one delivery call: "events", the event names and payloads by turns as a dictionary keyed
// by position (a call's arguments hold numbers, strings and dictionaries only), and "count". The payload
// strings are the shared texts themselves, not copies; each stays alive as long as the arguments hold it. A
// new reference, not floating.
GVariant* delivery_arguments(std::span<const BatchedEvent> events);

}  // namespace tavik::shell::gtk
