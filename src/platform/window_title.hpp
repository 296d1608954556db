#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Window titles as X clients store them, turned into the UTF-8 text the rest of the program reads.
namespace tavik::platform {

// The most characters (code points) of a title that are kept; the rest is cut off.
inline constexpr std::size_t kMaxTitleCharacters = 511;

// The text encodings a title property may be written in (its property type).
enum class TitleEncoding {
  Utf8,          // UTF8_STRING: _NET_WM_NAME, and WM_NAME of newer clients
  Latin1,        // STRING: ISO 8859-1
  CompoundText,  // COMPOUND_TEXT: ISO 2022 segments, read as far as they name Latin-1 or UTF-8
};

// The title held in `bytes`: the text before the first NUL (a property may hold a list), decoded, with U+FFFD
// for every byte that does not decode (and for every character of a character set that is not read), and at
// most kMaxTitleCharacters characters. Untrimmed. Never fails.
std::string decode_window_title(std::string_view bytes, TitleEncoding encoding);

}  // namespace tavik::platform
