/*
 * Compares the JSON text built by chat_request_body byte for byte, covering member order, string
 * escapes and number formatting. The first test checks whole bodies for two provider forms, the
 * second only the temperature at the end.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "providers/request_body.hpp"

namespace tavik::providers {
namespace {

ChatRequest sample_request() {
  return ChatRequest{
      .messages = {{Role::System, "Be brief."}, {Role::User, "Hi \"there\"\n\\ caf\xC3\xA9 \x01\x1f\t\b\f\r\x7f"}},
      .model = "openai/gpt-oss-120b",
      .temperature = 0.4f,
      .max_tokens = 512,
  };
}

TEST(ChatRequestBody, WritesTheMembersInKeyOrderForEachProviderForm) {
  EXPECT_EQ(chat_request_body(sample_request(), "max_completion_tokens", true),
            R"({"max_completion_tokens":512,"messages":[{"content":"Be brief.","role":"system"},)"
            R"({"content":"Hi \"there\"\n\\ caf)"
            "\xC3\xA9"
            R"( \u0001\u001f\t\b\f\r)"
            "\x7f"
            R"(","role":"user"}],"model":"openai/gpt-oss-120b","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.4000000059604645})");
  EXPECT_EQ(chat_request_body(ChatRequest{.model = "m", .temperature = 1.0f, .max_tokens = 7}, "max_tokens", false),
            R"({"max_tokens":7,"messages":[],"model":"m","stream":true,"temperature":1})");
}

TEST(ChatRequestBody, WritesTemperaturesInTheirShortestExactForm) {
  struct Case {
    float temperature;
    std::string written;
  };
  const std::vector<Case> cases = {
      {0.4f, "0.4000000059604645"},
      {0.0f, "0"},
      {2.0f, "2"},
      {0.7f, "0.699999988079071"},
      {1.5f, "1.5"},
      {1e-7f, "1.0000000116860974e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const std::string body =
        chat_request_body(ChatRequest{.model = "m", .temperature = c.temperature}, "max_tokens", false);
    // Temperature sorts last among the members, so the end of the body is enough to check.
    EXPECT_TRUE(body.ends_with(",\"temperature\":" + c.written + "}")) << body;
  }
}

}  // namespace
}  // namespace tavik::providers
