// The JSON reader: any bytes either parse into a tree that every typed reader can look at, or fail with a
// message that can name its position.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed) {
    (void)json::at_position(parsed.error(), text);
    return 0;
  }
  (void)json::describe(*parsed);
  (void)json::read_bool(*parsed);
  (void)json::read_string(*parsed);
  (void)json::read_u32(*parsed);
  (void)json::read_u64(*parsed);
  (void)json::read_f32(*parsed);
  (void)json::read_f64(*parsed);
  // What is read must be written and read back as the same tree.
  const std::string written =
      json::to_nlohmann(*parsed).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  auto again = json::parse(written);
  if (!again || !(*again == *parsed)) __builtin_trap();
  return 0;
}
