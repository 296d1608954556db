/*
 * Looks up a table of library entry points by symbol name and gives later callers the same table
 * without searching again.
 */
#include "libcurl/functions.hpp"

#include "core/system_library.hpp"

namespace tavik::libcurl {

Result<Functions> load(const char* library_name) {
  system_library::Lookup library(library_name, false);
  Functions f{};
#define TAVIK_CURL_FIND(name) library.find("curl_" #name, f.name);
  TAVIK_CURL_FUNCTIONS(TAVIK_CURL_FIND)
#undef TAVIK_CURL_FIND
  if (!library.problem().empty())
    return fail(TavikError::platform(
        system_library::unusable("the web transfer library", library.problem(), TAVIK_CURL_PACKAGE)));
  return f;
}

Result<const Functions*> functions() {
  // A failed load is kept as well, so later calls answer with the same error.
  static const Result<Functions> loaded = load(TAVIK_CURL_LIBRARY);
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace tavik::libcurl
