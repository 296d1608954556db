#include "libcurl/functions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::libcurl {
namespace {

// What a machine without a usable library reports: the file, the reason and the package that brings it.
TEST(LibcurlFunctions, AnUnusableLibraryNamesThePackageToInstall) {
  struct Case {
    const char* library;
    std::string reason;
  };
  const Case cases[] = {
      {"libcurl-not-installed.so.4", "libcurl-not-installed.so.4: cannot open shared object file"},
      // Opens, but it is not libcurl.
      {"libz.so.1", "libz.so.1: the function curl_global_init is missing from it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const auto loaded = load(c.library);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Platform);
    const std::string text = loaded.error().message();
    EXPECT_NE(text.find("the web transfer library could not be loaded (" + c.reason), std::string::npos) << text;
    EXPECT_NE(text.find("Install it with your package manager: the package libcurl4."), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavik::libcurl
