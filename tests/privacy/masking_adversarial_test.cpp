// Large and hostile inputs. A rule that backtracked or rescanned from every position would not finish these
// within the test's time limit; the answers are checked in full.
#include "privacy/masking.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::privacy {
namespace {

constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;

std::string repeat(std::string_view unit, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + unit.size());
  while (out.size() < total_bytes) out.append(unit);
  return out;
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++found;
  return found;
}

std::string mask(std::string text, std::vector<std::string>& names) {
  return redact_secrets(true, std::move(text), names);
}

TEST(RedactSecretsAtScale, TenMegabytesOfMixedTextMaskEverySecret) {
  const std::string chunk =
      "The quarterly report is due on Friday; ask Dana about the figures. Our staging box answers at "
      "https://deploy:Tr0ub4dor3@staging.example.com/status and the build uses gsk_aB3xY7aB3xY7aB3xY7aB3x. "
      "Remember: password = hunter2hunter2 is not a real one. Tokens like mytoken=abcdefgh1234 stay.\n";
  const std::string text = repeat(chunk, kTenMegabytes);
  const std::size_t chunks = text.size() / chunk.size();
  std::vector<std::string> names;
  const std::string masked = mask(text, names);
  EXPECT_EQ(count(masked, "[redacted:groq-key]"), chunks);
  EXPECT_EQ(count(masked, "[redacted:credentialed-url]"), chunks);
  EXPECT_EQ(count(masked, "[redacted:secret-assignment]"), chunks);
  EXPECT_EQ(count(masked, "mytoken=abcdefgh1234"), chunks);
  EXPECT_EQ(names, (std::vector<std::string>{"groq-key", "credentialed-url", "secret-assignment"}));
}

TEST(RedactSecretsAtScale, ThousandsOfBeginMarkersWithoutAnEnd) {
  const std::string text = repeat("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n", kTenMegabytes);
  std::vector<std::string> names;
  EXPECT_EQ(mask(text, names), text);
  EXPECT_TRUE(names.empty());

  // One end marker at the very end closes a single block from the first begin marker.
  EXPECT_EQ(mask("x " + text + "-----END RSA PRIVATE KEY----- y", names), "x [redacted:private-key-block] y");
}

TEST(RedactSecretsAtScale, LongRunsOfKeyWords) {
  std::vector<std::string> names;
  const std::string glued = repeat("password=", kTenMegabytes);
  EXPECT_EQ(mask(glued, names), "password=[redacted:secret-assignment]");

  // Each value is the next "password=": every other one is masked.
  const std::string spaced = repeat("password= ", kTenMegabytes);
  const std::string masked = mask(spaced, names);
  EXPECT_EQ(count(masked, "[redacted:secret-assignment]"), spaced.size() / 20);

  const std::string blanks = "password" + std::string(kTenMegabytes, ' ') + "=";
  EXPECT_EQ(mask(blanks, names), blanks);
}

TEST(RedactSecretsAtScale, NearMissesOfEveryShapeStayUnchanged) {
  const std::vector<std::string> texts = {
      repeat("eyJ-", kTenMegabytes) + ".",            // a token that never reaches its first dot
      repeat("a.", kTenMegabytes) + "://:@",          // a scheme that never ends
      "a://b:" + repeat("c.", kTenMegabytes) + "/@",  // a password that never reaches its at sign
      repeat("Bearer ", kTenMegabytes),
      repeat(" xai-short", kTenMegabytes),
      repeat("AKIA", kTenMegabytes),
      repeat("-----BEGIN ", kTenMegabytes),
      repeat("token:'", kTenMegabytes),
      repeat("\"token\":'", kTenMegabytes),
      repeat("token :=", kTenMegabytes),
      repeat("<password>", kTenMegabytes),
      repeat("<password>abcdefg1 ", kTenMegabytes),
      "<password>" + repeat("ab1", kTenMegabytes) + "</passwor",  // a value that never reaches its closing tag
  };
  for (const auto& text : texts) {
    std::vector<std::string> names;
    EXPECT_EQ(mask(text, names), text) << text.substr(0, 40);
    EXPECT_TRUE(names.empty());
  }
}

TEST(RedactSecretsAtScale, TenMegabytesOfBadBytes) {
  const std::string text(kTenMegabytes, '\xFF');
  std::vector<std::string> names;
  const std::string masked = mask(text, names);
  EXPECT_EQ(masked.size(), text.size() * 3);
  EXPECT_EQ(masked.substr(0, 6), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace tavik::privacy
