#include "privacy/provider_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::privacy {
namespace {

TEST(ScrubProviderText, RemovesEveryCopyOfTheSentKeyThenMasks) {
  const std::string groq = "gsk_" + std::string(24, 'Q');
  struct Case {
    std::string text;
    std::optional<std::string_view> key;
    std::string scrubbed;
  };
  const std::vector<Case> cases{
      {"bad key abc-123-xyz", "abc-123-xyz", "bad key [redacted:api-key]"},
      {"abc-123-xyzabc-123-xyz, again abc-123-xyz.", "abc-123-xyz",
       "[redacted:api-key][redacted:api-key], again [redacted:api-key]."},
      {"abc-123-xy is not the key", "abc-123-xyz", "abc-123-xy is not the key"},
      {"no key was sent: abc-123-xyz", std::nullopt, "no key was sent: abc-123-xyz"},
      {"an empty key changes nothing", "", "an empty key changes nothing"},
      {"another key " + groq, "abc-123-xyz", "another key [redacted:groq-key]"},
      {"", "abc-123-xyz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub_provider_text(c.text, c.key), c.scrubbed);
  }
}

TEST(ScrubProviderError, ScrubsTheTextAndKeepsTheRest) {
  const auto scrubbed =
      scrub_provider_error(TavikError::provider_failed("Groq", 401, "key k-12345678 refused"), "k-12345678");
  EXPECT_EQ(scrubbed, TavikError::provider_failed("Groq", 401, "key [redacted:api-key] refused"));
  EXPECT_EQ(scrub_provider_error(TavikError::network("k-12345678"), "k-12345678"),
            TavikError::network("[redacted:api-key]"));
  EXPECT_EQ(scrub_provider_error(TavikError::cancelled(), "k-12345678"), TavikError::cancelled());
}

}  // namespace
}  // namespace tavik::privacy
