#include "core/system_library.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavik::system_library {
namespace {

using ZlibVersion = const char* (*)();

TEST(SystemLibrary, FindsFunctionsOrSaysWhichFileAndWhatFailed) {
  struct Case {
    const char* file;
    const char* function;
    std::optional<std::string> problem;  // none: the function is found
  };
  const Case cases[] = {
      {"libz.so.1", "zlibVersion", std::nullopt},
      {"libz.so.1", "curl_global_init", "libz.so.1: the function curl_global_init is missing from it"},
      // The loader's own text, which names the file once.
      {"libtavik-not-installed.so.1", "zlibVersion",
       "libtavik-not-installed.so.1: cannot open shared object file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + c.function);
    Lookup library(c.file, false);
    ZlibVersion function = nullptr;
    library.find(c.function, function);
    if (!c.problem) {
      EXPECT_EQ(library.problem(), "");
      ASSERT_NE(function, nullptr);
      EXPECT_EQ(std::string(function()).front(), '1');  // zlib 1.x, called through the pointer found
    } else {
      EXPECT_EQ(library.problem(), *c.problem);
      EXPECT_EQ(function, nullptr);
    }
  }
}

}  // namespace
}  // namespace tavik::system_library
