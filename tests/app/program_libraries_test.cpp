// Libraries that the application opens when a feature first needs them must stay out of its link: linked,
// each loads with everything it depends on before main, on every start.
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/x11_session.hpp"

namespace {

TEST(ProgramLibraries, LibrariesOpenedOnFirstUseAreNotLinked) {
  const auto dynamic =
      tavik::test::run_program({"readelf", "--dynamic", "--wide", TAVIK_BINARY}, std::chrono::milliseconds(30'000));
  ASSERT_TRUE(dynamic.has_value()) << "readelf could not read " << TAVIK_BINARY;
  ASSERT_EQ(dynamic->exit_status, 0);
  std::istringstream lines(dynamic->out);
  std::string needed;
  for (std::string line; std::getline(lines, line);)
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  ASSERT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  for (const char* library : {"[libcurl", "[libtesseract", "[liblept", "[libpulse"})
    EXPECT_EQ(needed.find(library), std::string::npos) << library << " in\n" << needed;
}

}  // namespace
