#pragma once

#include <curl/curl.h>

#include "core/result.hpp"

// libcurl is opened when it is first needed, not when the program starts: with the TLS, SSH and directory
// libraries it brings along, loading it before main is a noticeable part of the time to the first window.
namespace tavik::libcurl {

// The library's functions this program calls. `easy_setopt` takes the option's value unchecked: the
// compile-time check of option and value types exists only for calls of the macro.
struct Functions {
  decltype(&curl_global_init) global_init;
  decltype(&curl_free) free;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_mime_init) mime_init;
  decltype(&curl_mime_free) mime_free;
  decltype(&curl_mime_addpart) mime_addpart;
  decltype(&curl_mime_name) mime_name;
  decltype(&curl_mime_data) mime_data;
  decltype(&curl_mime_filename) mime_filename;
  decltype(&curl_mime_type) mime_type;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
};

// The functions of the installed library, opened on the first call (from any thread; a second caller waits
// for the first) and kept for the life of the process. Fails with kind platform, naming the package to
// install, when the library or one of its functions is missing. Transfers need `global_init` called first;
// reading URLs does not, and leaving it to the first transfer keeps its TLS set-up out of a program that has
// not sent anything yet.
Result<const Functions*> functions();

// The same from the library file given, opened for this call: what a machine without the library reports.
Result<Functions> load(const char* library);

}  // namespace tavik::libcurl
