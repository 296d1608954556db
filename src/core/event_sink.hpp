#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavik {

// Where the back end's named events go: the pages of every window and the listeners inside the process.
// The window shell implements it; the emitters only build the payload and hand it over.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers `payload_json` (one compact JSON value) under the event name; the shell's error when it cannot.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // Waits while much of what was emitted is still on its way to the pages, so that a producer that can make
  // events faster than the pages take them (the pieces of a long answer from a fast server) keeps only a
  // bounded amount between itself and them. Never fails, and never waits for good; a sink that keeps nothing
  // back returns at once.
  virtual void wait_for_room() {}
};

}  // namespace tavik
