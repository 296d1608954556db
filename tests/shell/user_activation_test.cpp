/*
 * Checks that user input permits one address to be opened, for a limited time. note_user_input
 * stamps the activation and consume_user_activation spends it; both take the time as an argument,
 * so no test has to sleep.
 */
#include "shell/user_activation.hpp"

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

using namespace std::chrono_literals;

TEST(UserActivation, OneRecentClickOrKeyPressLetsThePageOpenOneAddress) {
  struct Case {
    std::string_view what;
    std::optional<std::chrono::milliseconds> input_age;  // none: no input since the page loaded
    bool allowed;
  };
  // The lifetime includes its last moment: an age equal to it passes, one millisecond more does
  // not.
  const Case cases[] = {
      {"no input", std::nullopt, false},
      {"input just now", 0ms, true},
      {"input at the end of its lifetime", kUserActivationLifetime, true},
      {"input just too old", kUserActivationLifetime + 1ms, false},
      {"input stamped after now", -1ms, false},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserActivation activation;
    // An age of -1ms puts the stamp after now, which must not count as recent input.
    if (c.input_age) note_user_input(activation, now - *c.input_age);
    EXPECT_EQ(consume_user_activation(activation, now), c.allowed);
    EXPECT_FALSE(consume_user_activation(activation, now)) << "one input opened a second address";
  }
}

TEST(UserActivation, NewInputRenewsWhatWasUsedUp) {
  const auto start = std::chrono::steady_clock::now();
  UserActivation activation;
  note_user_input(activation, start);
  ASSERT_TRUE(consume_user_activation(activation, start + 10ms));
  // Input after a spent activation grants a new one, used here one second later.
  note_user_input(activation, start + 20s);
  EXPECT_TRUE(consume_user_activation(activation, start + 21s));
}

}  // namespace
}  // namespace tavik::shell
