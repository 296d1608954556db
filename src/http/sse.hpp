#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::http {

// One server-sent event. The views stay valid until the next call to the parser.
struct SseEvent {
  std::string_view type;  // the "event" field; empty for the default type
  std::string_view data;  // the "data" lines joined by line feeds
};

enum class SseFailure : std::uint8_t {
  Utf8,
  Parse,
  TooLong,  // a line, or an event's data, longer than the parser's limit
};

struct SseError {
  SseFailure kind;
  std::string description;
};

// Reads a stream of server-sent events incrementally: bytes go in as they arrive, in chunks of any size
// (a line or a UTF-8 sequence may be split anywhere), and complete events come out. Lines end with CR, LF or
// CRLF; a leading byte-order mark is skipped; comments, "id" and "retry" are read and ignored. Only the
// unfinished line and the open event are held, each up to the limit (an unfinished line fed in very small
// pieces is noticed when the buffer fills, so up to twice the limit); every byte is scanned once, however the
// input is split.
class SseParser {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{8} << 20;

  explicit SseParser(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Small pieces (a socket may hand over a byte at a time) cost little more than copying them in: only a
  // piece that may complete a line makes next() look at the buffer again.
  void feed(std::string_view bytes) {
    if (bytes.size() == 1) {
      push(bytes.front());
      return;
    }
    if (bytes.empty()) return;
    append(bytes);
    if (bytes.size() > kShortPiece || bytes.find_first_of("\r\n") != std::string_view::npos || buffered() > limit_)
      line_may_be_complete_ = true;  // a long piece is left to the scan that remembers where it stopped
  }
  // No more bytes will come: a last line without its line break counts as a line, and an event still open
  // is delivered rather than lost.
  void end() {
    ended_ = true;
    line_may_be_complete_ = true;
  }

  // The next complete event; none when more bytes are needed (or, after end(), when everything was read).
  std::expected<std::optional<SseEvent>, SseError> next() {
    if (!line_may_be_complete_) return std::nullopt;
    return read_event();
  }

  // Bytes held while waiting for the rest of a line.
  std::size_t buffered() const { return size_ - pos_; }

 private:
  // Where the next `wanted` byte at or after the read position is, remembered between calls so that a long
  // unfinished line is not searched again on every feed.
  struct ByteSearch {
    char wanted;
    std::size_t found = std::string::npos;  // a `wanted` byte at or after pos_, when known
    std::size_t scanned_to = 0;             // no `wanted` byte in [pos_, scanned_to) when `found` is unknown
  };

  // Pieces up to this size are looked at for line breaks as they are fed; longer ones are left to the scan.
  static constexpr std::size_t kShortPiece = 32;

  void push(char byte) {
    // Text is most of a stream: a byte that is no line break is one store and a test. A CR ends its line at once,
    // so no byte needs to know the one before it, except the LF of a CRLF whose CR ended its line already.
    if (static_cast<unsigned char>(byte) <= '\r') [[unlikely]] {
      if (byte == '\n' && skip_line_feed_ && pos_ == size_) {
        skip_line_feed_ = false;
        return;
      }
      if (byte == '\n' || byte == '\r') line_may_be_complete_ = true;
    }
    if (size_ == capacity_) [[unlikely]]
      make_room(1);
    buffer_.get()[size_++] = static_cast<char8_t>(byte);
  }
  void append(std::string_view bytes);
  void make_room(std::size_t more);
  void forget_read_bytes();

  std::expected<std::optional<SseEvent>, SseError> read_event();
  const char* bytes() const { return reinterpret_cast<const char*>(buffer_.get()); }
  std::expected<std::optional<std::string_view>, SseError> take_line();
  std::size_t find(ByteSearch& search);
  SseEvent dispatch();
  SseError too_long(std::string_view what) const;

  std::size_t limit_;
  // The bytes fed and not yet read are [pos_, size_) of a plain array: a fed byte is one store, with no
  // terminator to keep. Held as char8_t, which unlike char cannot alias the parser's own fields, so that the
  // store does not make the compiler reload them.
  struct Free {
    void operator()(char8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char8_t, Free> buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  ByteSearch line_feed_{'\n'};
  ByteSearch carriage_return_{'\r'};
  bool bom_checked_ = false;
  bool ended_ = false;
  // False only when no line in the buffer can be complete yet: no line break was fed since the buffer was
  // last read to its end, the stream has not ended and nothing is over the limit.
  bool line_may_be_complete_ = false;
  bool skip_line_feed_ = false;  // a line ended with a CR that was the last byte fed: an LF next belongs to it

  std::string data_;
  std::string type_;
  bool has_data_ = false;
  std::string event_data_;  // the last event handed out
  std::string event_type_;
};

}  // namespace tavik::http
