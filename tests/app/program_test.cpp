// What the built application's file says about the libraries it loads, read with the binary tools.
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/x11_session.hpp"

namespace {

// The lines a binary tool prints about the application.
std::vector<std::string> tool_lines(std::vector<std::string> command) {
  command.emplace_back(TAVIK_BINARY);
  const auto run = tavik::test::run_program(command, std::chrono::milliseconds(30'000));
  EXPECT_TRUE(run.has_value()) << command.front() << " could not read " << TAVIK_BINARY;
  if (!run.has_value()) return {};
  EXPECT_EQ(run->exit_status, 0) << command.front();
  std::istringstream text(run->out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The application offers the engine its own parallel-region entry points. It links with --exclude-libs, which
// keeps every symbol of its static libraries out of its dynamic table: entry points that ended up there would
// leave the engine on the OpenMP runtime's, and screen reading a fifth slower, with nothing else to show it.
TEST(ProgramSymbols, TheApplicationExportsTheEnginesRegionEntryPoints) {
  std::set<std::string> exported;
  for (const std::string& line : tool_lines({"nm", "-D", "--defined-only"}))
    exported.insert(line.substr(line.rfind(' ') + 1));
  for (const char* name : {"GOMP_parallel", "GOMP_parallel_sections", "GOMP_sections_start", "GOMP_sections_next",
                           "GOMP_sections_end", "GOMP_sections_end_nowait"})
    EXPECT_TRUE(exported.contains(name)) << name;
}

// Libraries that the application opens when a feature first needs them must stay out of its link: linked,
// each loads with everything it depends on before main, on every start.
TEST(ProgramLibraries, LibrariesOpenedOnFirstUseAreNotLinked) {
  std::string needed;
  for (const std::string& line : tool_lines({"readelf", "--dynamic", "--wide"}))
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  ASSERT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  for (const char* library : {"[libcurl", "[libtesseract", "[liblept", "[libpulse"})
    EXPECT_EQ(needed.find(library), std::string::npos) << library << " in\n" << needed;
}

}  // namespace
