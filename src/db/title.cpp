#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "db/history.hpp"

namespace tavik::db {
namespace {

constexpr std::size_t title_length = 60;

// One character of UTF-8 text: its code point, or none for a malformed byte, which stands alone.
struct Character {
  std::optional<char32_t> code_point;
  std::size_t length;
};

Character character_at(std::string_view text, std::size_t at) {
  // A window of at most four bytes keeps ICU's int32 offsets small whatever the text's length.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  std::int32_t offset = 0;
  UChar32 code_point = 0;
  U8_NEXT(bytes, offset, window, code_point);
  if (code_point < 0) return {std::nullopt, 1};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(offset)};
}

bool is_white_space(const Character& character) {
  return character.code_point && u_isUWhiteSpace(static_cast<UChar32>(*character.code_point));
}

}  // namespace

std::string title_from_question(std::string_view question) {
  std::string title;
  std::size_t characters = 0;
  bool space_pending = false;
  for (std::size_t at = 0; at < question.size() && characters < title_length;) {
    const Character character = character_at(question, at);
    if (is_white_space(character)) {
      space_pending = !title.empty();
    } else {
      if (space_pending) {
        title.push_back(' ');
        space_pending = false;
        if (++characters == title_length) break;
      }
      title.append(question.substr(at, character.length));
      ++characters;
    }
    at += character.length;
  }
  return title;
}

}  // namespace tavik::db
