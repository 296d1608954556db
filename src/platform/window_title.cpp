#include "platform/window_title.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tavik::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kControlSequenceIntroducer = 0x9B;
constexpr std::string_view kEndOfUtf8Segment = "\x1b%@";

// The characters of a title as they are decoded, up to the most that are kept.
class TitleWriter {
 public:
  bool full() const { return count_ >= kMaxTitleCharacters; }
  void add(char32_t code_point) {
    if (full()) return;
    text::append_utf8(text_, code_point);
    ++count_;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t count_ = 0;
};

void read_utf8(std::string_view bytes, TitleWriter& out) {
  for (std::size_t at = 0; at < bytes.size() && !out.full();) {
    const text::Decoded decoded = text::decode_utf8(bytes, at);
    out.add(decoded.code_point);  // U+FFFD for a byte that does not decode
    at += decoded.length;
  }
}

void read_latin1(std::string_view bytes, TitleWriter& out) {
  for (std::size_t at = 0; at < bytes.size() && !out.full(); ++at) out.add(static_cast<unsigned char>(bytes[at]));
}

// What one half of the code table shows: Latin-1 (ASCII on the left half), or a character set that is not
// read, whose characters take `width` bytes each.
struct CharacterSet {
  bool latin1 = true;
  std::size_t width = 1;
};

struct CompoundTextState {
  CharacterSet left;   // bytes 0x20-0x7F
  CharacterSet right;  // bytes 0xA0-0xFF
};

unsigned char byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

// Bytes per character of a multi-byte set, by the final byte of the escape that names it.
std::size_t multi_byte_width(unsigned char final_byte) {
  if (final_byte < 0x60) return 2;
  return final_byte < 0x70 ? 3 : 4;
}

// Handles the escape sequence at `at` (ESC, intermediate bytes 0x20-0x2F, one final byte): switches a half of
// the code table, or reads a UTF-8 segment, or skips an extended segment. Answers where decoding goes on.
std::size_t read_escape(std::string_view bytes, std::size_t at, CompoundTextState& state, TitleWriter& out) {
  std::size_t next = at + 1;
  while (next < bytes.size() && byte_at(bytes, next) >= 0x20 && byte_at(bytes, next) <= 0x2F) ++next;
  if (next >= bytes.size()) return bytes.size();
  const std::string_view intermediates = bytes.substr(at + 1, next - at - 1);
  const unsigned char final_byte = byte_at(bytes, next);
  ++next;

  if (intermediates == "(") {
    state.left = {.latin1 = final_byte == 'B', .width = 1};
  } else if (intermediates == ")") {
    state.right = {.latin1 = false, .width = 1};
  } else if (intermediates == "-") {
    state.right = {.latin1 = final_byte == 'A', .width = 1};
  } else if (intermediates == "$" || intermediates == "$(") {
    state.left = {.latin1 = false, .width = multi_byte_width(final_byte)};
  } else if (intermediates == "$)") {
    state.right = {.latin1 = false, .width = multi_byte_width(final_byte)};
  } else if (intermediates == "%" && final_byte == 'G') {
    // Text some clients write as UTF-8 between ESC % G and ESC % @.
    const std::size_t end = bytes.find(kEndOfUtf8Segment, next);
    read_utf8(bytes.substr(next, end == std::string_view::npos ? std::string_view::npos : end - next), out);
    return end == std::string_view::npos ? bytes.size() : end + kEndOfUtf8Segment.size();
  } else if (intermediates == "%/") {
    // An extended segment in an encoding named inside it; two bytes give its length, and it is not read.
    if (next + 2 > bytes.size()) return bytes.size();
    const std::size_t length = (byte_at(bytes, next) & 0x7F) * 128u + (byte_at(bytes, next + 1) & 0x7F);
    out.add(kReplacement);
    return std::min(bytes.size(), next + 2 + length);
  }
  return next;
}

// Direction marks (CSI, parameter and intermediate bytes, one final byte) carry no text.
std::size_t skip_control_sequence(std::string_view bytes, std::size_t at) {
  std::size_t next = at + 1;
  while (next < bytes.size() && byte_at(bytes, next) >= 0x20 && byte_at(bytes, next) <= 0x3F) ++next;
  return std::min(bytes.size(), next + 1);
}

void read_compound_text(std::string_view bytes, TitleWriter& out) {
  CompoundTextState state;
  for (std::size_t at = 0; at < bytes.size() && !out.full();) {
    const unsigned char byte = byte_at(bytes, at);
    if (byte == kEscape) {
      at = read_escape(bytes, at, state, out);
    } else if (byte == kControlSequenceIntroducer) {
      at = skip_control_sequence(bytes, at);
    } else if (byte <= 0x20 || byte == 0x7F) {  // controls and the space mean the same in every set
      out.add(byte);
      ++at;
    } else if (byte >= 0x80 && byte < 0xA0) {  // other C1 controls have no place in a title
      out.add(kReplacement);
      ++at;
    } else {
      const CharacterSet& set = byte < 0x80 ? state.left : state.right;
      out.add(set.latin1 ? char32_t{byte} : kReplacement);
      at += set.latin1 ? 1 : set.width;
    }
  }
}

}  // namespace

std::string decode_window_title(std::string_view bytes, TitleEncoding encoding) {
  bytes = bytes.substr(0, bytes.find('\0'));
  TitleWriter out;
  switch (encoding) {
    case TitleEncoding::Utf8: read_utf8(bytes, out); break;
    case TitleEncoding::Latin1: read_latin1(bytes, out); break;
    case TitleEncoding::CompoundText: read_compound_text(bytes, out); break;
  }
  return out.take();
}

}  // namespace tavik::platform
