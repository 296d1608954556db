#include "libcurl/functions.hpp"

#include "core/system_library.hpp"

namespace tavik::libcurl {

Result<Functions> load(const char* library_name) {
  system_library::Lookup library(library_name, false);
  Functions f{};
  library.find("curl_global_init", f.global_init);
  library.find("curl_free", f.free);
  library.find("curl_easy_init", f.easy_init);
  library.find("curl_easy_cleanup", f.easy_cleanup);
  library.find("curl_easy_setopt", f.easy_setopt);
  library.find("curl_easy_pause", f.easy_pause);
  library.find("curl_easy_strerror", f.easy_strerror);
  library.find("curl_multi_init", f.multi_init);
  library.find("curl_multi_cleanup", f.multi_cleanup);
  library.find("curl_multi_add_handle", f.multi_add_handle);
  library.find("curl_multi_remove_handle", f.multi_remove_handle);
  library.find("curl_multi_perform", f.multi_perform);
  library.find("curl_multi_poll", f.multi_poll);
  library.find("curl_multi_wakeup", f.multi_wakeup);
  library.find("curl_multi_info_read", f.multi_info_read);
  library.find("curl_multi_strerror", f.multi_strerror);
  library.find("curl_slist_append", f.slist_append);
  library.find("curl_slist_free_all", f.slist_free_all);
  library.find("curl_mime_init", f.mime_init);
  library.find("curl_mime_free", f.mime_free);
  library.find("curl_mime_addpart", f.mime_addpart);
  library.find("curl_mime_name", f.mime_name);
  library.find("curl_mime_data", f.mime_data);
  library.find("curl_mime_filename", f.mime_filename);
  library.find("curl_mime_type", f.mime_type);
  library.find("curl_url", f.url);
  library.find("curl_url_cleanup", f.url_cleanup);
  library.find("curl_url_set", f.url_set);
  library.find("curl_url_get", f.url_get);
  library.find("curl_url_strerror", f.url_strerror);
  if (!library.problem().empty())
    return fail(TavikError::platform(
        system_library::unusable("the web transfer library", library.problem(), TAVIK_CURL_PACKAGE)));
  return f;
}

Result<const Functions*> functions() {
  static const Result<Functions> loaded = load(TAVIK_CURL_LIBRARY);
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace tavik::libcurl
