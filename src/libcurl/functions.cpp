#include "libcurl/functions.hpp"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

namespace tavik::libcurl {
namespace {

template <typename Function>
void find(void* library, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr && error.empty()) error = fmt::format("the function {} is missing from it", name);
}

// `detail` names the library file.
TavikError unusable(std::string_view detail) {
  return TavikError::platform(
      fmt::format("the web transfer library could not be loaded ({}). Install it with your package manager: the "
                  "package {}.",
                  detail, TAVIK_CURL_PACKAGE));
}

}  // namespace

Result<Functions> load(const char* library_name) {
  // Never closed: transfers may start on any thread at any time, and libcurl keeps global state.
  void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // The loader's text starts with the file's name.
    const char* reason = dlerror();
    return fail(unusable(reason != nullptr ? reason : fmt::format("{}: it could not be opened", library_name)));
  }
  Functions f{};
  std::string error;
  find(library, "curl_global_init", f.global_init, error);
  find(library, "curl_free", f.free, error);
  find(library, "curl_easy_init", f.easy_init, error);
  find(library, "curl_easy_cleanup", f.easy_cleanup, error);
  find(library, "curl_easy_setopt", f.easy_setopt, error);
  find(library, "curl_easy_pause", f.easy_pause, error);
  find(library, "curl_easy_strerror", f.easy_strerror, error);
  find(library, "curl_multi_init", f.multi_init, error);
  find(library, "curl_multi_cleanup", f.multi_cleanup, error);
  find(library, "curl_multi_add_handle", f.multi_add_handle, error);
  find(library, "curl_multi_remove_handle", f.multi_remove_handle, error);
  find(library, "curl_multi_perform", f.multi_perform, error);
  find(library, "curl_multi_poll", f.multi_poll, error);
  find(library, "curl_multi_wakeup", f.multi_wakeup, error);
  find(library, "curl_multi_info_read", f.multi_info_read, error);
  find(library, "curl_multi_strerror", f.multi_strerror, error);
  find(library, "curl_slist_append", f.slist_append, error);
  find(library, "curl_slist_free_all", f.slist_free_all, error);
  find(library, "curl_mime_init", f.mime_init, error);
  find(library, "curl_mime_free", f.mime_free, error);
  find(library, "curl_mime_addpart", f.mime_addpart, error);
  find(library, "curl_mime_name", f.mime_name, error);
  find(library, "curl_mime_data", f.mime_data, error);
  find(library, "curl_mime_filename", f.mime_filename, error);
  find(library, "curl_mime_type", f.mime_type, error);
  find(library, "curl_url", f.url, error);
  find(library, "curl_url_cleanup", f.url_cleanup, error);
  find(library, "curl_url_set", f.url_set, error);
  find(library, "curl_url_get", f.url_get, error);
  find(library, "curl_url_strerror", f.url_strerror, error);
  if (!error.empty()) return fail(unusable(fmt::format("{}: {}", library_name, error)));
  return f;
}

Result<const Functions*> functions() {
  static const Result<Functions> loaded = load(TAVIK_CURL_LIBRARY);
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace tavik::libcurl
