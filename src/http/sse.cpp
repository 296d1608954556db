#include "http/sse.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "http/text.hpp"

namespace tavik::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void SseParser::compact() {
  if (pos_ == 0) return;
  // Moving the unread tail is cheap next to reading it; doing it only past half keeps it amortised.
  if (pos_ < buffer_.size() && pos_ < buffer_.size() / 2) return;
  buffer_.erase(0, pos_);
  for (ByteSearch* search : {&line_feed_, &carriage_return_}) {
    // A byte already read past is forgotten, not moved before the start.
    if (search->found != std::string::npos)
      search->found = search->found >= pos_ ? search->found - pos_ : std::string::npos;
    search->scanned_to = search->scanned_to > pos_ ? search->scanned_to - pos_ : 0;
  }
  pos_ = 0;
}

std::size_t SseParser::find(ByteSearch& search) {
  if (search.found != std::string::npos && search.found >= pos_) return search.found;
  const std::size_t from = std::max(pos_, search.scanned_to);
  const void* hit = from < buffer_.size() ? std::memchr(bytes() + from, search.wanted, buffer_.size() - from) : nullptr;
  if (hit != nullptr) {
    search.found = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes());
    return search.found;
  }
  search.found = std::string::npos;
  search.scanned_to = buffer_.size();
  return std::string::npos;
}

SseError SseParser::too_long(std::string_view what) const {
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  if (limit_ % mebibyte == 0)
    return SseError{SseFailure::TooLong, fmt::format("{} longer than {} MiB", what, limit_ / mebibyte)};
  return SseError{SseFailure::TooLong, fmt::format("{} longer than {} bytes", what, limit_)};
}

std::expected<std::optional<std::string_view>, SseError> SseParser::take_line() {
  const std::size_t available = buffer_.size() - pos_;
  const char* begin = bytes() + pos_;
  const std::size_t line_feed = find(line_feed_);
  const std::size_t carriage_return = find(carriage_return_);
  const std::size_t end = std::min(line_feed, carriage_return);
  if (end == std::string::npos) {
    if (available > limit_) return std::unexpected(too_long("a line"));
    if (!ended_ || available == 0) return std::nullopt;
    pos_ = buffer_.size();
    return std::string_view(begin, available);
  }
  const std::size_t length = end - pos_;
  if (length > limit_) return std::unexpected(too_long("a line"));
  std::size_t skip = 1;
  if (end == carriage_return) {
    if (end + 1 < buffer_.size()) {
      if (buffer_[end + 1] == u8'\n') skip = 2;
    } else if (!ended_) {
      return std::nullopt;  // a CR last in the buffer may be the first half of a CRLF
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
    const std::string_view head(bytes() + pos_, std::min<std::size_t>(buffer_.size() - pos_, 3));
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
      if (data_.size() + value.size() + 1 > limit_) return std::unexpected(too_long("an event"));
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      type_.assign(value);
    }
  }
  if (ended_ && has_data_ && buffered() == 0) return dispatch();
  // A CR last in the buffer ends its line whatever byte comes next, so the next piece must be read.
  line_may_be_complete_ = ended_;
  after_cr_ = buffered() > 0 && buffer_.back() == u8'\r';
  return std::nullopt;
}

}  // namespace tavik::http
