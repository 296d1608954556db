/*
 * Builds the JSON body of a streamed chat request by appending to one string. The body function
 * writes the punctuation and fixed keys itself, and passes variable text through the string
 * escaper and the temperature through the number formatter. Nothing is shared between calls, so
 * the same arguments give the same bytes.
 */
#include "providers/request_body.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::providers {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      // Texts reach here from JSON and are valid UTF-8; a stray byte still must not make the body invalid.
      const auto decoded = text::decode_utf8(text, at);
      // A malformed sequence is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
      if (decoded.valid)
        out.append(text.substr(at, decoded.length));
      else
        out.append("\xEF\xBF\xBD");
      // A decoded length of zero still moves on by one byte, or the loop would never end.
      at += decoded.length == 0 ? 1 : decoded.length;
      continue;
    }
    ++at;
    switch (byte) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\f': out.append("\\f"); continue;
      case '\r': out.append("\\r"); continue;
      default: break;
    }
    if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
  }
  out.push_back('"');
}

std::string json_number(double value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  // fmt's default form is the shortest that round-trips; only its exponent ("1e-07") is longer than needed.
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.erase(0, 1);
  // For "1e-07" the sign is already off, and "07" becomes "7", giving "1e-7". The size() - 1 bound
  // keeps one digit when all are zeros.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

std::string chat_request_body(const ChatRequest& request, std::string_view token_limit_key, bool stream_options) {
  std::string body;
  // An estimate that saves reallocations; escapes may outgrow it, and the string then grows as
  // usual.
  std::size_t size = 128 + request.model.size();
  for (const ChatMessage& message : request.messages) size += message.content.size() + 32;
  body.reserve(size);

  // Members in ascending byte order of their keys; the budget's key sorts first in both of its forms.
  body.append("{");
  append_json_string(body, token_limit_key);
  body.append(":").append(fmt::format("{}", request.max_tokens));
  body.append(",\"messages\":[");
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) body.push_back(',');
    body.append("{\"content\":");
    append_json_string(body, request.messages[i].content);
    body.append(",\"role\":");
    append_json_string(body, role_wire_name(request.messages[i].role));
    body.push_back('}');
  }
  body.append("],\"model\":");
  append_json_string(body, request.model);
  body.append(",\"stream\":true");
  if (stream_options) body.append(",\"stream_options\":{\"include_usage\":true}");
  body.append(",\"temperature\":").append(json_number(static_cast<double>(request.temperature)));
  body.push_back('}');
  return body;
}

}  // namespace tavik::providers
