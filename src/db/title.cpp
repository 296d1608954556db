/*
 * Builds a session title from a question in one pass over its UTF-8 text, counting characters
 * instead of bytes.
 */
#include "core/text.hpp"
#include "db/history.hpp"

namespace tavik::db {
namespace {

constexpr std::size_t title_length = 60;

}  // namespace

std::string title_from_question(std::string_view question) {
  std::string title;
  std::size_t characters = 0;
  bool space_pending = false;
  for (std::size_t at = 0; at < question.size() && characters < title_length;) {
    const text::Decoded character = text::decode_utf8(question, at);
    if (character.valid && text::is_white_space(character.code_point)) {
      // The space is held back until another word begins, so outer white space disappears: "  a
      // b  " gives "a b".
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
