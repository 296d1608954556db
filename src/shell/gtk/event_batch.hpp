#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "shell/event_backlog.hpp"

namespace tavik::shell::gtk {

// A batch whose payloads come to this size or more travels beside its delivery call instead of in its
// arguments: while the call runs, the page fetches the payloads, one after another, as one body from the
// shell's own address. WebKit turns a call's arguments into script values and then into a message to the web
// process, here in the program: several copies of every text (two bytes a character beyond Latin-1) and
// garbage that stays until the script engine collects it, which for a long answer's pieces and its closing
// update comes to many times the answer. A fetched body streams to the page in small pieces. A page that keeps
// up gets small batches, which stay in the arguments and cost no fetch.
inline constexpr std::size_t kParcelBytes = 64 * 1024;
// Where a page fetches a parcel: this address followed by the parcel's token. Under the pages' own origin.
inline constexpr std::string_view kParcelAddress = "tavik://app/.events/";
inline constexpr std::string_view kParcelPath = "/.events/";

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

  // Starts a call with everything waiting and answers its arguments, a new reference. Dictionaries are keyed
  // by position, since a call's arguments hold numbers, strings and dictionaries only:
  // - "count": the number of events;
  // - "names": the event names;
  // - "payloads": their payloads, strings made over the shared texts, not copies; none for a parcel;
  // - "parcel": "", or for a batch of kParcelBytes or more, the address of the body that holds the payloads
  //   one after another;
  // - "sizes": with a parcel, each payload's length in bytes.
  // The batch keeps the events until the call ends, so they count as on their way until the page ran them.
  GVariant* start();

  // The payloads of the parcel of the call in flight, by the token that follows kParcelAddress, handed out
  // once; none for a token this page was not given or no longer has.
  std::vector<SharedPayload> take_parcel(std::string_view token);

  // The call in flight has ended, delivered or not; its events and its parcel are let go.
  void finish() {
    calling_ = false;
    in_call_.clear();
    parcel_token_.clear();
  }

  // Lets go of every event, waiting or in a call: for a page that is gone.
  void drop() {
    waiting_.clear();
    finish();
  }

 private:
  std::vector<BatchedEvent> waiting_;
  std::vector<BatchedEvent> in_call_;
  std::string parcel_token_;  // of the call in flight; empty for none, or once taken
  bool calling_ = false;
};

// The payloads' texts one after another as a stream over the texts themselves, which it keeps alive.
GInputStream* parcel_body(std::span<const SharedPayload> payloads);

}  // namespace tavik::shell::gtk
