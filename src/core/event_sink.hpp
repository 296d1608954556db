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
};

}  // namespace tavik
