/*
 * Turns body bytes of a declared or missing charset into UTF-8 text. decode_text picks the route:
 * UTF-8 input is checked and copied whole or repaired by utf8_lossy, other charsets go through ICU
 * by way of UTF-16, and an ICU failure falls back to the UTF-8 route. Validation and repair share
 * one table of lead bytes, classify_lead, so they agree on where a bad sequence starts. The
 * functions keep no state between calls.
 */
#include "http/text.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace tavik::http {
namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Lets unique_ptr close the converter on every return path.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Runs an ICU converter over the bytes; none when the charset is unknown to ICU.
std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view charset) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string name(charset);
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Each byte yields at most two UTF-16 units.
  std::vector<UChar> utf16(bytes.size() * 2 + 1);
  // ucnv_open may leave a warning in the status, so it is cleared before the next call.
  status = U_ZERO_ERROR;
  const int32_t units = ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  // The buffer is cut to the written length below.
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  int32_t length = 0;
  int32_t substitutions = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(), units, 0xFFFD, &substitutions,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// How long a sequence that starts with `lead` is and which second bytes it allows (which rules out overlong
// forms, surrogates and values past U+10FFFF); length 0 for a byte that starts no sequence.
struct LeadByte {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so all of these
// get length 0. After E0 the second byte starts at A0, because E0 9F BF would be U+07FF, which
// fits in two bytes.
LeadByte classify_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF)
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// The length of the maximal ill-formed subpart at the start of `bytes` (which does not start with a valid
// sequence): the lead byte and the continuation bytes that could still have completed it.
std::size_t ill_formed_length(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto [length, low, high] = classify_lead(data[0]);
  if (length == 0) return 1;
  std::size_t taken = 1;
  while (taken < length && taken < bytes.size()) {
    const unsigned char next = data[taken];
    if (taken == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
    ++taken;
  }
  return taken;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each round drops at least one byte after a valid prefix, so the loop ends.
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(ill_formed_length(bytes));
  }
  return out;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time: the common case of protocol text.
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      // The mask tests the top bit of each byte, so the result does not depend on byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const auto [length, low, high] = classify_lead(lead);
    if (length == 0) return i;
    // A sequence cut off by the end of the input counts as invalid; this check also keeps the
    // reads below in bounds.
    if (i + length > size) return i;
    if (data[i + 1] < low || data[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k)
      if ((data[i + k] & 0xC0) != 0x80) return i;
    i += length;
  }
  return size;
}

// The result is a view into the argument. The first charset parameter wins, even when its value is
// empty.
std::string_view charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    pos = content_type.find(';');
    const std::string_view parameter = trim_blanks(content_type.substr(0, pos));
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!ascii_iequals(trim_blanks(parameter.substr(0, equals)), "charset")) continue;
    std::string_view value = trim_blanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  const bool utf8 = charset.empty() || ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8");
  // A name with a NUL inside would be cut short by c_str() and could select a different converter,
  // so it is treated as UTF-8.
  if (utf8 || charset.find('\0') != std::string_view::npos) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return utf8_lossy(bytes);
  }
  if (auto decoded = decode_with_icu(bytes, charset)) return std::move(*decoded);
  return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

}  // namespace tavik::http
