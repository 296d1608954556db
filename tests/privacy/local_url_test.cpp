#include "privacy/privacy.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::privacy {
namespace {

TEST(IsLocalBaseUrl, DecidesOnTheHostLibcurlWouldConnectTo) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://localhost:11434/v1", true},
      {"http://LOCALHOST:8080/x", true},
      {"LOCALHOST:8080/x", true},  // no scheme: read as http
      {"localhost", true},
      {"https://LocalHost/v1", true},
      {"http://127.0.0.1:1234/v1", true},
      {"127.0.0.1:11434", true},
      {"http://0.0.0.0/", true},
      {"http://[::1]:1/v1", true},
      {"[::1]:8080", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},  // the same address, written out
      {"http://127.1/", true},              // libcurl connects to 127.0.0.1
      {"http://127.0.0.2/", false},
      {"http://localhost.example.com/v1", false},
      {"http://localhost./", false},
      {"https://api.groq.com/openai/v1", false},
      {"", false},
      {"http://", false},
      {"not a url at all", false},
      // User information is never local, wherever the host points.
      {"http://user@localhost/v1", false},
      {"http://user:secret@127.0.0.1/", false},
      {"http://@localhost/", false},
      {"http://localhost:80@example.com/v1", false},
      {"http://localhost\\@example.com/", false},
      {"http://localhost?@example.com", true},  // the "@" is in the query: the host really is localhost
      {std::string_view("http://localhost\0.example.com/", 30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_base_url(c.url), c.local) << c.url;
}

TEST(ProviderIsLocal, FollowsTheActiveProvider) {
  Settings settings;
  settings.providers.openai_compatible.base_url = "http://localhost:11434/v1";
  settings.providers.groq.base_url = "http://localhost:1/v1";  // never consulted: Groq is always a cloud
  struct Case {
    ProviderId provider;
    bool local;
  };
  for (const auto& c : std::vector<Case>{{ProviderId::Groq, false},
                                         {ProviderId::Xai, false},
                                         {ProviderId::OpenAiCompatible, true},
                                         {ProviderId::Mock, true}}) {
    settings.providers.active = c.provider;
    EXPECT_EQ(provider_is_local(settings), c.local) << static_cast<int>(c.provider);
  }
  settings.providers.active = ProviderId::OpenAiCompatible;
  settings.providers.openai_compatible.base_url = "https://llm.example.com/v1";
  EXPECT_FALSE(provider_is_local(settings));
}

}  // namespace
}  // namespace tavik::privacy
