/*
 * Judges an address by its text alone. A scan for refused bytes comes first, then the scheme
 * before the first colon is checked and picks the rule for the remainder.
 */
#include "shell/url_scope.hpp"

#include "core/text.hpp"

namespace tavik::shell {
namespace {

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host of "//[userinfo@]host[:port][/...]", empty when there is none.
std::string_view authority_host(std::string_view rest) {
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last at sign ends the userinfo: "//a@b@host:80/x" is cut to "a@b@host:80", then "host:80",
  // then "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Brackets keep the colons of an IPv6 host from being read as a port: "[::1]:80" gives "[::1]".
  // With no closing bracket, npos + 1 wraps to 0 and the host is empty.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool url_opens_externally(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared unsigned, since UTF-8 bytes would be negative in a signed char and fall under 0x20.
    if (byte <= 0x20 || byte == 0x7F || c == '\\') return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!is_scheme_char(scheme[i], i == 0)) return false;
  }
  const std::string_view rest = url.substr(colon + 1);
  if (text::equals_ignoring_ascii_case(scheme, "http") || text::equals_ignoring_ascii_case(scheme, "https")) {
    return !authority_host(rest).empty();
  }
  if (text::equals_ignoring_ascii_case(scheme, "mailto") || text::equals_ignoring_ascii_case(scheme, "tel")) {
    return !rest.empty();
  }
  return false;
}

}  // namespace tavik::shell
