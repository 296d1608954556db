/*
 * Fixes the wording a user gets when a request fails. The first test pairs a status and a body
 * with the text expected from describe_http_failure, which prefers the provider's own words, then
 * a short body as it stands, then a phrase picked by status. The second turns failure kinds of the
 * HTTP client into errors and checks that the client's own text is left out.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/failures.hpp"

namespace tavik::providers {
namespace {

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(DescribeHttpFailure, TakesTheProvidersWordsThenAShortBodyThenTheStatus) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
  };
  // HTML is refused for what it is and not only for its length: the 18-byte page in the table
  // falls back to the status phrase too, while the plain text "upstream busy" is kept.
  const std::string html_page = "<!DOCTYPE html><html><body>" + std::string(500, 'x') + "</body></html>";
  // A blank message gives way to the type, and a code is shown whether it is a number, a string or
  // an object. A message of the wrong type or a repeated error member means the body is not read
  // as an error, so it is shown whole if short. Short means at most 300 bytes, not characters: 150
  // two-byte letters pass, but one more "a" makes 301 bytes and brings the status phrase, although
  // that is only 151 characters.
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})", "Invalid API Key"},
      {401, R"({"error":{"message":"  ","type":"auth"}})", "auth"},
      {401, R"({"error":{"message":null,"type":""}})", ""},
      {429, R"({"error":{"code":429}})", "429"},
      {429, R"({"error":{"code":"429"}})", "429"},
      {400, R"({"error":{"code":{"a":[1,"b"]}}})", R"({"a":[1,"b"]})"},
      {400, R"({"error":{"message":"  keep  the spaces  "}})", "  keep  the spaces  "},
      {400,
       "  \n"
       R"({"error":{"message":"trimmed around"}})"
       "\n ",
       "trimmed around"},
      {400, R"({"error":"a string, not an object"})", R"({"error":"a string, not an object"})"},
      {400, R"({"error":{"message":"x"},"error":{"message":"y"}})",
       R"({"error":{"message":"x"},"error":{"message":"y"}})"},
      {400, R"({"error":{"message":7}})", R"({"error":{"message":7}})"},
      {400, R"({"error":{}})", R"({"error":{}})"},
      {400, R"({"detail":"Not found"})", R"({"detail":"Not found"})"},
      {502, html_page, "the provider is having trouble"},
      {502, "<html>short</html>", "the provider is having trouble"},
      {404, "", "that model or endpoint does not exist"},
      {404, std::string(300, 'a'), std::string(300, 'a')},
      {404, std::string(301, 'a'), "that model or endpoint does not exist"},
      {404, repeat("\xC3\xA9", 150), repeat("\xC3\xA9", 150)},  // 300 bytes, 150 characters
      {404, repeat("\xC3\xA9", 150) + "a", "that model or endpoint does not exist"},
      {403, " \t ", "access to this model was denied"},
      {413, "", "the request was too large"},
      {429, "", "rate limit reached"},
      {400, "", "the request was rejected as malformed"},
      {401, "", "the API key was rejected"},
      {500, "", "the provider is having trouble"},
      {599, "", "the provider is having trouble"},
      {503, "upstream busy", "upstream busy"},
      {402, "", "HTTP 402"},
      {418, "", "HTTP 418"},
      {600, "", "HTTP 600"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_http_failure(c.body, c.status), c.message) << c.status << " " << c.body;
}

TEST(TransportError, NamesTimeOutsAndConnectionFailuresAndNothingElse) {
  struct Case {
    http::FailureKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {http::FailureKind::TimedOut, "the request timed out"},
      {http::FailureKind::Connect, "could not connect to the provider"},
      {http::FailureKind::InvalidRequest, "the request failed"},
      {http::FailureKind::Transfer, "the request failed"},
  };
  for (const auto& c : cases) {
    // The planted text must not show up in the result. Comparing the whole error, and then its
    // full message with the prefix, would reveal it.
    const TavikError error = transport_error(http::Error{c.kind, "libcurl's words"});
    EXPECT_EQ(error, TavikError::network(c.text));
    EXPECT_EQ(error.message(), "Network problem: " + c.text);
  }
  // A stop is not a network problem, so it keeps its own error and callers can tell the two apart.
  EXPECT_EQ(transport_error(http::Error{http::FailureKind::Cancelled, "stopped"}), TavikError::cancelled());
}

}  // namespace
}  // namespace tavik::providers
