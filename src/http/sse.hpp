#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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
// unfinished line and the open event are held, each up to the limit; every byte is scanned once, however the
// input is split.
class SseParser {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{8} << 20;

  explicit SseParser(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  void feed(std::string_view bytes);
  // No more bytes will come: a last line without its line break counts as a line, and an event still open
  // is delivered rather than lost.
  void end();

  // The next complete event; none when more bytes are needed (or, after end(), when everything was read).
  std::expected<std::optional<SseEvent>, SseError> next();

  // Bytes held while waiting for the rest of a line.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  // Where the next `wanted` byte at or after the read position is, remembered between calls so that a long
  // unfinished line is not searched again on every feed.
  struct ByteSearch {
    char wanted;
    std::size_t found = std::string::npos;  // a `wanted` byte at or after pos_, when known
    std::size_t scanned_to = 0;             // no `wanted` byte in [pos_, scanned_to) when `found` is unknown
  };

  std::expected<std::optional<std::string_view>, SseError> take_line();
  std::size_t find(ByteSearch& search);
  void compact();
  SseEvent dispatch();
  SseError too_long(std::string_view what) const;

  std::size_t limit_;
  std::string buffer_;
  std::size_t pos_ = 0;  // start of the unread part of buffer_
  ByteSearch line_feed_{'\n'};
  ByteSearch carriage_return_{'\r'};
  bool bom_checked_ = false;
  bool ended_ = false;

  std::string data_;
  std::string type_;
  bool has_data_ = false;
  std::string event_data_;  // the last event handed out
  std::string event_type_;
};

}  // namespace tavik::http
