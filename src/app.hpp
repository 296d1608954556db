#pragma once

namespace tavik {

inline constexpr const char* kVersion = "0.1.0";

// The process entry: takes the command line and answers the exit code.
int run(int argc, char** argv);

}  // namespace tavik
