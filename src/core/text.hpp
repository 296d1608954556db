#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik {

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The words of `text` (split at every White_Space character, empty pieces dropped) joined by single spaces.
// A byte sequence that is not well-formed UTF-8 is kept as it is and counts as part of a word.
std::string join_words(std::string_view text);

// The first `count` Unicode scalar values of `text`; never cuts a well-formed character in two. An ill-formed
// sequence counts as one value.
std::string first_scalar_values(std::string_view text, std::size_t count);

}  // namespace tavik
