/*
 * Opens a system library at run time and words the message shown when it can't be used.
 */
#include "core/system_library.hpp"

#include <dlfcn.h>

namespace tavik::system_library {

Lookup::Lookup(const char* file, bool global)
    : file_(file), handle_(dlopen(file, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL))) {
  // RTLD_NOW has the loader resolve undefined functions during the open, so an unmet dependency
  // fails here and not in a later call.
  if (handle_ != nullptr) return;
  // The loader's text starts with the file's name.
  const char* reason = dlerror();
  problem_ = reason != nullptr ? reason : fmt::format("{}: it could not be opened", file_);
}

void* Lookup::find_symbol(const char* name) const { return dlsym(handle_, name); }

std::string unusable(std::string_view what, std::string_view problem, std::string_view package) {
  return fmt::format("{} could not be loaded ({}). Install it with your package manager: the package {}.", what,
                     problem, package);
}

}  // namespace tavik::system_library
