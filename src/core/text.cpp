#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavik {
namespace {

// One decoded step through UTF-8 text: the code point (negative when ill-formed) and its byte length.
struct Step {
  UChar32 code_point;
  std::size_t length;
};

// Decodes from a window of at most four bytes, so offsets stay small whatever the text's length.
Step next_step(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  std::int32_t offset = 0;
  UChar32 code_point = 0;
  U8_NEXT(bytes, offset, window, code_point);
  return {code_point, static_cast<std::size_t>(offset)};
}

}  // namespace

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

std::string join_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    const Step step = next_step(text, at);
    if (step.code_point >= 0 && is_white_space(static_cast<char32_t>(step.code_point))) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, step.length));
    }
    at += step.length;
  }
  return out;
}

std::string first_scalar_values(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += next_step(text, at).length;
  return std::string(text.substr(0, at));
}

}  // namespace tavik
