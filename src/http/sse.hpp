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

enum class SseFailure : std::uint8_t { Utf8, Parse };

struct SseError {
  SseFailure kind;
  std::string description;
};

// Reads a stream of server-sent events incrementally: bytes go in as they arrive, in chunks of any size
// (a line or a UTF-8 sequence may be split anywhere), and complete events come out. Lines end with CR, LF or
// CRLF; a leading byte-order mark is skipped; comments, "id" and "retry" are read and ignored. Only the
// unfinished line and the open event are held.
class SseParser {
 public:
  void feed(std::string_view bytes);
  // No more bytes will come: a last line without its line break counts as a line, and an event still open
  // is delivered rather than lost.
  void end();

  // The next complete event; none when more bytes are needed (or, after end(), when everything was read).
  std::expected<std::optional<SseEvent>, SseError> next();

  // Bytes held while waiting for the rest of a line.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  std::optional<std::string_view> take_line();
  std::size_t next_line_feed();
  void compact();
  SseEvent dispatch();

  std::string buffer_;
  std::size_t pos_ = 0;                           // start of the unread part of buffer_
  std::size_t line_feed_at_ = std::string::npos;  // next '\n' at or after pos_, when known
  std::size_t scanned_to_ = 0;                    // no '\n' in [pos_, scanned_to_) when line_feed_at_ is unknown
  bool bom_checked_ = false;
  bool ended_ = false;

  std::string data_;
  std::string type_;
  bool has_data_ = false;
  std::string event_data_;  // the last event handed out
  std::string event_type_;
};

}  // namespace tavik::http
