// Secret masking over any text: it never fails, stays linear, and its answer is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "privacy/masking.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  std::vector<std::string> names;
  const std::string masked =
      privacy::redact_secrets(true, std::string(reinterpret_cast<const char*>(data), size), names);
  if (!text::is_valid_utf8(masked)) __builtin_trap();
  return 0;
}
