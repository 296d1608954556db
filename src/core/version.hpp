#pragma once

namespace tavik {

// The program's version, as the build's project version states it.
inline constexpr const char* kVersion = TAVIK_VERSION;

}  // namespace tavik
