#pragma once

#include <string>

namespace tavik {

// A fresh random (version 4) UUID as 36-character lower-case hyphenated text.
std::string new_uuid();

}  // namespace tavik
