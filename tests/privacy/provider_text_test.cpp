/*
 * Pins down how text that came back from a provider is cleaned: copies of the key that was sent
 * become a marker, other strings with the form of a key are masked, and only the result of that is
 * cut to kProviderTextBytes. The first two tests run tables of text through scrub_provider_text
 * and compare whole strings. The last one checks that scrub_provider_error does the same to the
 * text inside an error.
 */
#include "privacy/provider_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::privacy {
namespace {

TEST(ScrubProviderText, RemovesEveryCopyOfTheSentKeyThenMasks) {
  // This key is not the one that was sent, so only its form can give it away, and it gets the
  // groq-key marker instead of api-key.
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

TEST(ScrubProviderText, CutsALongTextOnlyAfterScrubbingIt) {
  const std::string key = "sk-" + std::string(40, 'K');
  // One character but three bytes in UTF-8. It is paid for out of the bound, so a text one byte
  // too long keeps kProviderTextBytes - 3 bytes of its own.
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::string text;
    std::string scrubbed;
  };
  const std::vector<Case> cases{
      {"at the bound", std::string(kProviderTextBytes, 'a'), std::string(kProviderTextBytes, 'a')},
      {"one byte over", std::string(kProviderTextBytes + 1, 'a'), std::string(kProviderTextBytes - 3, 'a') + ellipsis},
      {"megabytes", std::string(std::size_t{8} << 20, 'a'), std::string(kProviderTextBytes - 3, 'a') + ellipsis},
      // The key straddles the bound: cut first, its first half would be shown.
      {"a key across the bound", std::string(1000, 'a') + key + std::string(5000, 'b'),
       std::string(1000, 'a') + std::string(kSentKeyMarker) + "bbb" + ellipsis},
      {"a character at the bound is not split", std::string(kProviderTextBytes - 4, 'a') + "\u00e9 and more",
       std::string(kProviderTextBytes - 4, 'a') + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scrubbed = scrub_provider_text(c.text, key);
    EXPECT_EQ(scrubbed, c.scrubbed);
    EXPECT_LE(scrubbed.size(), kProviderTextBytes);
  }
}

TEST(ScrubProviderError, ScrubsTheTextAndKeepsTheRest) {
  // Provider name and status must come through untouched, because only the message is scrubbed.
  const auto scrubbed =
      scrub_provider_error(TavikError::provider_failed("Groq", 401, "key k-12345678 refused"), "k-12345678");
  EXPECT_EQ(scrubbed, TavikError::provider_failed("Groq", 401, "key [redacted:api-key] refused"));
  EXPECT_EQ(scrub_provider_error(TavikError::network("k-12345678"), "k-12345678"),
            TavikError::network("[redacted:api-key]"));
  // A cancelled error holds no provider text, so it has to come back equal to what went in.
  EXPECT_EQ(scrub_provider_error(TavikError::cancelled(), "k-12345678"), TavikError::cancelled());
}

}  // namespace
}  // namespace tavik::privacy
