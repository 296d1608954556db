// The application offers the engine its own parallel-region entry points. It links with --exclude-libs, which
// keeps every symbol of its static libraries out of its dynamic table: entry points that ended up there would
// leave the engine on the OpenMP runtime's, and screen reading a fifth slower, with nothing else to show it.
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/x11_session.hpp"

namespace {

TEST(ProgramSymbols, TheApplicationExportsTheEnginesRegionEntryPoints) {
  const auto symbols =
      tavik::test::run_program({"nm", "-D", "--defined-only", TAVIK_BINARY}, std::chrono::milliseconds(30'000));
  ASSERT_TRUE(symbols.has_value()) << "nm could not read " << TAVIK_BINARY;
  ASSERT_EQ(symbols->exit_status, 0);
  std::istringstream lines(symbols->out);
  std::string exported;
  for (std::string line; std::getline(lines, line);) exported += " " + line.substr(line.rfind(' ') + 1) + " ";
  for (const char* name : {"GOMP_parallel", "GOMP_parallel_sections", "GOMP_sections_start", "GOMP_sections_next",
                           "GOMP_sections_end", "GOMP_sections_end_nowait"})
    EXPECT_NE(exported.find(" " + std::string(name) + " "), std::string::npos) << name;
}

}  // namespace
