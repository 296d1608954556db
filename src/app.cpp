/*
 * Prints the name and version and answers 0; `--version` at any position only changes the capital
 * letter of the name.
 */
#include "app.hpp"

#include <cstdio>
#include <string_view>

namespace tavik {

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("tavik %s\n", kVersion);
      return 0;
    }
  }
  std::printf("Tavik %s\n", kVersion);
  return 0;
}

}  // namespace tavik
