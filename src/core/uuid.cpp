#include "core/uuid.hpp"

#include <uuid/uuid.h>

namespace tavik {

std::string new_uuid() {
  uuid_t bytes;
  // uuid_generate_random always makes version 4 (falling back to a weaker generator only when the kernel's
  // random source is unavailable); uuid_generate could answer a time-based version 1 instead.
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace tavik
