/*
 * Pins down the error type that the commands answer with, and the Result helpers that pass it
 * along. Tables of errors are checked for their wire name, message, retry flag and hint, then for
 * their JSON and debug forms. These texts are compared exactly, so changing the wording in the
 * error type means changing it here too. The last part uses two small functions to show an error
 * leaving through TAVIK_TRY.
 */
#include "core/error.hpp"
#include "core/result.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

// The views point at string literals, which outlive the table. An empty hint means that the error
// must offer none.
struct ErrorCase {
  TavikError error;
  std::string_view kind;
  std::string_view message;
  bool retryable;
  std::optional<std::string_view> hint;
};

const std::string_view network_hint = "Check your connection. Tavik keeps working offline for everything local.";

TEST(TavikError, KindMessageRetryableAndHintPerKind) {
  // Some kinds put a prefix before the detail, while others, such as config and privacy_blocked,
  // give the text as it is. A third argument to provider_unconfigured replaces the standard hint,
  // and a text given to cancelled replaces the whole message. A serialization failure has no kind
  // of its own and travels as internal. Network is the one kind here that may be retried.
  const std::vector<ErrorCase> cases = {
      {TavikError::config("bad value"), "config", "bad value", false, std::nullopt},
      {TavikError::database("disk I/O error"), "database", "Local database error: disk I/O error", false, std::nullopt},
      {TavikError::secret("no bus"), "secret", "Could not reach the OS credential store: no bus", false,
       "Tavik could not use the OS credential store on this machine."},
      {TavikError::provider_unconfigured("Groq", "no API key has been set"), "provider_unconfigured",
       "Groq is not ready: no API key has been set", false,
       "Open Settings → AI Models to finish setting up your provider."},
      {TavikError::provider_unconfigured("Groq", "its key is out of reach.", "Reach it first."),
       "provider_unconfigured", "Groq is not ready: its key is out of reach.", false, "Reach it first."},
      {TavikError::network("timed out"), "network", "Network problem: timed out", true, network_hint},
      {TavikError::cancelled(), "cancelled", "Request cancelled", false, std::nullopt},
      {TavikError::cancelled("The keyring went away."), "cancelled", "The keyring went away.", false, std::nullopt},
      {TavikError::privacy_blocked("Cloud AI is off."), "privacy_blocked", "Cloud AI is off.", false,
       "Adjust this in Settings → Privacy."},
      {TavikError::not_found("session abc"), "not_found", "Not found: session abc", false, std::nullopt},
      {TavikError::invalid_input("Type a question first."), "invalid_input", "Type a question first.", false,
       std::nullopt},
      {TavikError::platform("no display"), "platform", "Desktop integration failed: no display", false, std::nullopt},
      {TavikError::internal("oops"), "internal", "Internal error: oops", false, std::nullopt},
      {TavikError::serialization_failed("bad utf-8"), "internal", "Internal error: serialization failed: bad utf-8",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(wire_name(c.error.kind()), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_retryable(), c.retryable);
    EXPECT_EQ(c.error.hint(), c.hint);
  }
}

TEST(TavikError, ProviderFailureRetryAndHintFollowTheStatus) {
  const std::string_view rejected = "Your API key was rejected. Re-enter it in Settings → AI Models.";
  const std::string_view limited = "Rate limited by the provider. Wait a moment and try again.";
  struct StatusCase {
    std::optional<std::uint16_t> status;
    bool retryable;
    std::optional<std::string_view> hint;
  };
  // Retrying follows a list of statuses and not the whole 5xx range: 500, 502, 503 and 504 may be
  // retried, 501 and 505 may not. Of the 4xx statuses, 408, 425 and 429 may. Only 401, 403 and 429
  // bring a hint, and a failure without a status is neither retried nor explained.
  const std::vector<StatusCase> cases = {
      {std::nullopt, false, std::nullopt},
      {400, false, std::nullopt},
      {401, false, rejected},
      {403, false, rejected},
      {404, false, std::nullopt},
      {408, true, std::nullopt},
      {425, true, std::nullopt},
      {429, true, limited},
      {500, true, std::nullopt},
      {501, false, std::nullopt},
      {502, true, std::nullopt},
      {503, true, std::nullopt},
      {504, true, std::nullopt},
      {505, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "none");
    const auto error = TavikError::provider_failed("Groq", c.status, "slow down");
    // The message is the same for every row, so the status never shows in it.
    EXPECT_EQ(error.message(), "Groq returned an error: slow down");
    EXPECT_EQ(error.is_retryable(), c.retryable);
    EXPECT_EQ(error.hint(), c.hint);
  }
}

TEST(TavikError, JsonFormHasFourMembersInOrder) {
  // Compared as dumped text to fix the order of the members. A missing hint is written as null and
  // not left out.
  EXPECT_EQ(TavikError::cancelled().to_json().dump(),
            R"({"kind":"cancelled","message":"Request cancelled","retryable":false,"hint":null})");
  EXPECT_EQ(TavikError::network("refused").to_json().dump(),
            R"({"kind":"network","message":"Network problem: refused","retryable":true,"hint":")" +
                std::string(network_hint) + R"("})");
}

TEST(TavikError, DebugFormShowsTheStructure) {
  const std::vector<std::pair<TavikError, std::string_view>> cases = {
      {TavikError::database("unable to open \"x\"\n"), R"(Database("unable to open \"x\"\n"))"},
      {TavikError::cancelled(), "Cancelled"},
      {TavikError::cancelled("gone"), R"(Cancelled("gone"))"},
      {TavikError::provider_unconfigured("Groq", "no key"),
       R"(ProviderUnconfigured { provider: "Groq", reason: "no key" })"},
      {TavikError::provider_failed("xAI", 429, "busy"),
       R"(ProviderFailed { provider: "xAI", status: Some(429), message: "busy" })"},
      {TavikError::provider_failed("xAI", std::nullopt, "eof"),
       R"(ProviderFailed { provider: "xAI", status: None, message: "eof" })"},
      {TavikError::internal(std::string("a\x01"
                                        "b\\")),
       R"(Internal("a\u{1}b\\"))"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.debug(), expected);
}

TEST(TavikError, DebugAndWireNamesFollowTheKindOrder) {
  // The row number is the numeric value of the kind, so the rows must stay in the order of the
  // enum. Moving a kind or adding one in the middle shifts every row after it.
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"config", "Config"},
      {"database", "Database"},
      {"secret", "Secret"},
      {"provider_unconfigured", "ProviderUnconfigured"},
      {"provider_failed", "ProviderFailed"},
      {"network", "Network"},
      {"cancelled", "Cancelled"},
      {"privacy_blocked", "PrivacyBlocked"},
      {"not_found", "NotFound"},
      {"invalid_input", "InvalidInput"},
      {"platform", "Platform"},
      {"internal", "Internal"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(wire_name(static_cast<ErrorKind>(i)), names[i].first);
    EXPECT_EQ(debug_name(static_cast<ErrorKind>(i)), names[i].second);
  }
}

Result<int> half(int value) {
  // Tests for a remainder other than 0 and not for 1, because an odd negative number leaves -1.
  if (value % 2 != 0) return fail(TavikError::invalid_input("odd"));
  return value / 2;
}

// TAVIK_TRY yields the value on success and otherwise returns the error from this function at
// once, so the second half is reached only if the first worked.
Result<int> quarter(int value) {
  const int h = TAVIK_TRY(half(value));
  return TAVIK_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstFailure) {
  // 8 is halved to 4 and then 2. 6 gives 3, which the second step refuses as odd, and that error
  // comes back unchanged.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), TavikError::invalid_input("odd"));
}

}  // namespace
}  // namespace tavik
