// The event-stream reader and the frames inside it: the first byte chooses how the rest is split into
// reads, and whatever is split however must give the same events as the whole, each frame parsed as a
// provider's stream would be.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse.hpp"
#include "providers/frames.hpp"

namespace {

// Every event as "type|data", then the failure, if any; a small limit so that long lines are reached.
std::vector<std::string> read_all(std::string_view stream, std::size_t step) {
  tavik::http::SseParser parser(256);
  std::vector<std::string> seen;
  const auto drain = [&] {
    while (true) {
      auto event = parser.next();
      if (!event) {
        seen.push_back("failure " + std::to_string(static_cast<int>(event.error().kind)));
        return false;
      }
      if (!*event) return true;
      seen.push_back(std::string((*event)->type) + "|" + std::string((*event)->data));
      (void)tavik::providers::parse_stream_frame((*event)->data);
    }
  };
  for (std::size_t at = 0; at < stream.size(); at += step) {
    parser.feed(stream.substr(at, step));
    if (!drain()) return seen;
  }
  parser.end();
  drain();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = read_all(stream, stream.size() + 1);
  if (read_all(stream, step) != whole) __builtin_trap();
  return 0;
}
