// The settings document as stored or sent by a page: any text either reads into settings, which normalise
// and write out into a document that reads back as the same settings, or fails with a message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/settings_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = settings_from_json(text);
  if (!settings) return 0;
  normalize(*settings);
  const std::string written = settings_to_json(*settings);
  auto again = settings_from_json(written);
  if (!again) __builtin_trap();
  normalize(*again);
  if (settings_to_json(*again) != written) __builtin_trap();
  return 0;
}
