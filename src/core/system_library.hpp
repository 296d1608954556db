#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavik::system_library {

// The functions of a system library that the program opens when a feature first needs it (instead of linking
// it, which would load it and everything it depends on before main on every start). The library stays open
// for the life of the process: its functions may be called on any thread at any time.
class Lookup {
 public:
  // `global` makes the library's symbols visible to libraries opened after it.
  Lookup(const char* file, bool global);

  // Points `function` at the library's `name`; a missing one is remembered and leaves it null.
  template <typename Function>
  void find(const char* name, Function& function) {
    function = handle_ == nullptr ? nullptr : reinterpret_cast<Function>(find_symbol(name));
    if (function == nullptr && problem_.empty())
      problem_ = fmt::format("{}: the function {} is missing from it", file_, name);
  }

  // Empty while the library opened and every function asked for was found; otherwise the file and what failed.
  const std::string& problem() const { return problem_; }

 private:
  void* find_symbol(const char* name) const;

  std::string file_;
  void* handle_ = nullptr;
  std::string problem_;
};

// What a person reads when the library is unusable: `what` names it for them ("the text engine"), `problem`
// is a lookup's, `package` the Debian package that installs it.
std::string unusable(std::string_view what, std::string_view problem, std::string_view package);

}  // namespace tavik::system_library
