#include "http/sse.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "http/text.hpp"

namespace tavik::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void SseParser::feed(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

void SseParser::end() { ended_ = true; }

void SseParser::compact() {
  if (pos_ == 0) return;
  // Moving the unread tail is cheap next to reading it; doing it only past half keeps it amortised.
  if (pos_ < buffer_.size() && pos_ < buffer_.size() / 2) return;
  buffer_.erase(0, pos_);
  if (line_feed_at_ != std::string::npos) line_feed_at_ -= pos_;
  scanned_to_ = scanned_to_ > pos_ ? scanned_to_ - pos_ : 0;
  pos_ = 0;
}

std::size_t SseParser::next_line_feed() {
  if (line_feed_at_ != std::string::npos && line_feed_at_ >= pos_) return line_feed_at_;
  const std::size_t from = std::max(pos_, scanned_to_);
  const void* found = from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
  if (found != nullptr) {
    line_feed_at_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    return line_feed_at_;
  }
  line_feed_at_ = std::string::npos;
  scanned_to_ = buffer_.size();
  return std::string::npos;
}

std::optional<std::string_view> SseParser::take_line() {
  const std::size_t available = buffer_.size() - pos_;
  const char* begin = buffer_.data() + pos_;
  const std::size_t line_feed = next_line_feed();
  const std::size_t search = line_feed == std::string::npos ? available : line_feed - pos_;
  if (const void* cr = std::memchr(begin, '\r', search)) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
    std::size_t skip = 1;
    if (at + 1 < available) {
      if (begin[at + 1] == '\n') skip = 2;
    } else if (!ended_) {
      return std::nullopt;  // a CR last in the buffer may be the first half of a CRLF
    }
    pos_ += at + skip;
    return std::string_view(begin, at);
  }
  if (line_feed != std::string::npos) {
    pos_ = line_feed + 1;
    return std::string_view(begin, search);
  }
  if (ended_ && available > 0) {
    pos_ = buffer_.size();
    return std::string_view(begin, available);
  }
  return std::nullopt;
}

SseEvent SseParser::dispatch() {
  std::swap(event_data_, data_);
  std::swap(event_type_, type_);
  data_.clear();
  type_.clear();
  has_data_ = false;
  return SseEvent{event_type_, event_data_};
}

std::expected<std::optional<SseEvent>, SseError> SseParser::next() {
  if (!bom_checked_) {
    const std::string_view head(buffer_.data() + pos_, std::min<std::size_t>(buffer_.size() - pos_, 3));
    if (head.size() < 3 && !ended_ && kByteOrderMark.starts_with(head)) return std::nullopt;
    if (head == kByteOrderMark) pos_ += 3;
    bom_checked_ = true;
  }
  while (const auto line = take_line()) {
    if (const std::size_t valid = valid_utf8_prefix(*line); valid != line->size())
      return std::unexpected(SseError{SseFailure::Utf8, fmt::format("invalid UTF-8 at byte {} of a line", valid)});
    if (line->empty()) {
      if (has_data_) return dispatch();
      type_.clear();
      continue;
    }
    if (line->front() == ':') continue;
    const auto colon = line->find(':');
    const std::string_view field = line->substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line->substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      type_.assign(value);
    }
  }
  if (ended_ && has_data_ && buffered() == 0) return dispatch();
  return std::nullopt;
}

}  // namespace tavik::http
