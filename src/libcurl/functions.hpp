#pragma once

#include <curl/curl.h>

#include "core/result.hpp"

// libcurl is opened when it is first needed, not when the program starts: with the TLS, SSH and directory
// libraries it brings along, loading it before main is a noticeable part of the time to the first window.
namespace tavik::libcurl {

// The library's functions this program calls, each `curl_<name>` kept as `<name>`. `easy_setopt` takes the
// option's value unchecked: the compile-time check of option and value types exists only for calls of the
// macro.
#define TAVIK_CURL_FUNCTIONS(X) \
  X(global_init)                \
  X(free)                       \
  X(easy_init)                  \
  X(easy_cleanup)               \
  X(easy_setopt)                \
  X(easy_pause)                 \
  X(easy_strerror)              \
  X(multi_init)                 \
  X(multi_cleanup)              \
  X(multi_add_handle)           \
  X(multi_remove_handle)        \
  X(multi_perform)              \
  X(multi_poll)                 \
  X(multi_wakeup)               \
  X(multi_info_read)            \
  X(multi_strerror)             \
  X(slist_append)               \
  X(slist_free_all)             \
  X(mime_init)                  \
  X(mime_free)                  \
  X(mime_addpart)               \
  X(mime_name)                  \
  X(mime_data)                  \
  X(mime_filename)              \
  X(mime_type)                  \
  X(url)                        \
  X(url_cleanup)                \
  X(url_set)                    \
  X(url_get)                    \
  X(url_strerror)

struct Functions {
#define TAVIK_CURL_POINTER(name) decltype(&curl_##name) name;
  TAVIK_CURL_FUNCTIONS(TAVIK_CURL_POINTER)
#undef TAVIK_CURL_POINTER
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
