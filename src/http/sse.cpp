#include "http/sse.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "http/text.hpp"

namespace tavik::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void SseParser::append(std::string_view bytes) {
  if (capacity_ - size_ < bytes.size()) make_room(bytes.size());
  std::memcpy(buffer_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SseParser::make_room(std::size_t more) {
  const std::size_t unread = size_ - pos_;
  // An unfinished line past the limit ends the stream without waiting for its end. Byte-sized feeds are
  // checked here, when the array is full, rather than on every byte: what is held stays under twice the limit
  // (or the array's first size).
  if (unread + more > limit_) line_may_be_complete_ = true;
  // Moving the unread tail to the front is paid for by the bytes already read past, when there are at least
  // as many of them; otherwise the array doubles. It grows in place where it can: a large block is remapped,
  // not copied, so a long line read in small pieces is not copied again at every doubling.
  if (pos_ > 0) std::memmove(buffer_.get(), buffer_.get() + pos_, unread);
  if (unread + more > capacity_ || pos_ < unread) {
    constexpr std::size_t smallest = 4096;
    const std::size_t capacity = std::max({capacity_ * 2, unread + more, smallest});
    void* grown = std::realloc(buffer_.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();
    (void)buffer_.release();
    buffer_.reset(static_cast<char8_t*>(grown));
    capacity_ = capacity;
  }
  for (ByteSearch* search : {&line_feed_, &carriage_return_}) {
    // A byte already read past is forgotten, not moved before the start.
    if (search->found != std::string::npos)
      search->found = search->found >= pos_ ? search->found - pos_ : std::string::npos;
    search->scanned_to = search->scanned_to > pos_ ? search->scanned_to - pos_ : 0;
  }
  size_ = unread;
  pos_ = 0;
}

// Everything fed has been read: the next bytes go to the start of the array again, without moving any.
void SseParser::forget_read_bytes() {
  size_ = 0;
  pos_ = 0;
  line_feed_.found = carriage_return_.found = std::string::npos;
  line_feed_.scanned_to = carriage_return_.scanned_to = 0;
}

std::size_t SseParser::find(ByteSearch& search) {
  if (search.found != std::string::npos && search.found >= pos_) return search.found;
  const std::size_t from = std::max(pos_, search.scanned_to);
  const void* hit = from < size_ ? std::memchr(bytes() + from, search.wanted, size_ - from) : nullptr;
  if (hit != nullptr) {
    search.found = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes());
    return search.found;
  }
  search.found = std::string::npos;
  search.scanned_to = size_;
  return std::string::npos;
}

SseError SseParser::too_long(std::string_view what) const {
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  if (limit_ % mebibyte == 0)
    return SseError{SseFailure::TooLong, fmt::format("{} longer than {} MiB", what, limit_ / mebibyte)};
  return SseError{SseFailure::TooLong, fmt::format("{} longer than {} bytes", what, limit_)};
}

std::expected<std::optional<std::string_view>, SseError> SseParser::take_line() {
  if (skip_line_feed_ && pos_ < size_) {
    if (buffer_.get()[pos_] == u8'\n') ++pos_;
    skip_line_feed_ = false;
  }
  const std::size_t available = size_ - pos_;
  const char* begin = bytes() + pos_;
  const std::size_t line_feed = find(line_feed_);
  const std::size_t carriage_return = find(carriage_return_);
  const std::size_t end = std::min(line_feed, carriage_return);
  if (end == std::string::npos) {
    if (available > limit_) return std::unexpected(too_long("a line"));
    if (!ended_ || available == 0) return std::nullopt;
    pos_ = size_;
    return std::string_view(begin, available);
  }
  const std::size_t length = end - pos_;
  if (length > limit_) return std::unexpected(too_long("a line"));
  std::size_t skip = 1;
  if (end == carriage_return) {
    if (end + 1 < size_) {
      if (buffer_.get()[end + 1] == u8'\n') skip = 2;
    } else if (!ended_) {
      skip_line_feed_ = true;  // the CR may be the first half of a CRLF whose LF is still to come
    }
  }
  pos_ = end + skip;
  return std::string_view(begin, length);
}

SseEvent SseParser::dispatch() {
  std::swap(event_data_, data_);
  std::swap(event_type_, type_);
  data_.clear();
  type_.clear();
  has_data_ = false;
  return SseEvent{event_type_, event_data_};
}

std::expected<std::optional<SseEvent>, SseError> SseParser::read_event() {
  if (!bom_checked_) {
    const std::string_view head(bytes() + pos_, std::min<std::size_t>(size_ - pos_, 3));
    if (head.size() < 3 && !ended_ && kByteOrderMark.starts_with(head)) return std::nullopt;
    if (head == kByteOrderMark) pos_ += 3;
    bom_checked_ = true;
  }
  while (true) {
    auto taken = take_line();
    if (!taken) return std::unexpected(std::move(taken).error());
    const auto& line = *taken;
    if (!line) break;
    if (const std::size_t valid = valid_utf8_prefix(*line); valid != line->size())
      return std::unexpected(SseError{SseFailure::Utf8, fmt::format("invalid UTF-8 at byte {} of a line", valid)});
    if (line->empty()) {
      if (has_data_) {
        // With nothing left to read, no line can be complete until more bytes come: the next call need not
        // look, and the next bytes start the array again.
        if (pos_ == size_ && !ended_) {
          line_may_be_complete_ = false;
          forget_read_bytes();
        }
        return dispatch();
      }
      type_.clear();
      continue;
    }
    if (line->front() == ':') continue;
    const auto colon = line->find(':');
    const std::string_view field = line->substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line->substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (data_.size() + value.size() + 1 > limit_) return std::unexpected(too_long("an event"));
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      type_.assign(value);
    }
  }
  if (ended_ && has_data_ && buffered() == 0) return dispatch();
  line_may_be_complete_ = ended_;
  if (pos_ == size_) forget_read_bytes();
  return std::nullopt;
}

}  // namespace tavik::http
