/*
 * Checks which window may use which shell operation, and how a command's answer travels back to
 * its caller. An operation arrives as text, is looked up by name and is then allowed or refused by
 * the window's label. An answer carries a success flag and JSON text, and reaches the caller
 * through a responder whose copies share one state. The first answer goes to the callback, later
 * ones are dropped, and a call left unanswered is failed when its last copy is destroyed.
 */
#include "shell/bridge.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

TEST(BridgePermissions, EachWindowGetsTheShellOperationsItsPageUsesAndCommandsGoToAll) {
  struct Case {
    std::string_view label;
    std::string_view operation;
    bool allowed;
  };
  // Names and labels match by exact case: Settings and Invoke are refused where settings and
  // invoke pass.
  const Case cases[] = {
      {"overlay", "invoke", true},
      {"settings", "invoke", true},
      {"elsewhere", "invoke", true},
      {"overlay", "listen", true},
      {"settings", "listen", true},
      {"elsewhere", "listen", false},
      {"overlay", "startDragging", true},
      {"settings", "startDragging", false},
      {"elsewhere", "startDragging", false},
      {"overlay", "closeWindow", false},
      {"settings", "closeWindow", true},
      {"Settings", "closeWindow", false},
      {"overlay", "openUrl", true},
      {"settings", "openUrl", true},
      {"", "openUrl", false},
      {"overlay", "registerShortcut", false},
      {"overlay", "hide", false},
      {"settings", "setAlwaysOnTop", false},
      {"overlay", "openPath", false},
      {"overlay", "setSize", false},
      {"overlay", "Invoke", false},
  };
  for (const auto& c : cases) {
    const auto operation = bridge_operation_named(c.operation);
    // A false row passes for an unknown name as well as for a known operation denied to that
    // label; the check order keeps an empty optional from being read.
    EXPECT_EQ(operation.has_value() && bridge_allows(c.label, *operation), c.allowed) << c.label << " " << c.operation;
  }
}

TEST(CommandAnswer, RejectionsAreTheErrorObjectOrAJsonString) {
  const auto failure = CommandAnswer::failure(TavikError::not_found("Session x was not found."));
  EXPECT_FALSE(failure.ok);
  EXPECT_EQ(failure.json, TavikError::not_found("Session x was not found.").to_json().dump());
  const auto refusal = CommandAnswer::refusal("Command \"frob\" not found");
  EXPECT_FALSE(refusal.ok);
  EXPECT_EQ(refusal.json, R"("Command \"frob\" not found")");
  // The byte FF is not valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the answer stays
  // valid JSON.
  EXPECT_EQ(CommandAnswer::refusal("bad \xFF byte").json, "\"bad \xEF\xBF\xBD byte\"");
}

TEST(CommandResponder, OnlyTheFirstAnswerCountsAndCopiesShareIt) {
  std::vector<CommandAnswer> delivered;
  CommandResponder respond([&](CommandAnswer answer) { delivered.push_back(std::move(answer)); });
  const CommandResponder copy = respond;
  EXPECT_FALSE(copy.answered());
  copy(CommandAnswer::success("42"));
  respond(CommandAnswer::success("43"));
  EXPECT_TRUE(respond.answered());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].ok);
  EXPECT_EQ(delivered[0].json, "42");
}

TEST(CommandResponder, ForgottenCallIsAnsweredWhenTheLastCopyGoes) {
  // Declared outside the block because the callback writes to it while the responder is being
  // destroyed.
  std::vector<CommandAnswer> delivered;
  {
    CommandResponder respond([&](CommandAnswer answer) { delivered.push_back(std::move(answer)); });
    // The thread's copy is gone after the join, but respond still lives, so nothing is delivered
    // yet.
    std::thread([copy = respond] {}).join();
    EXPECT_TRUE(delivered.empty());
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(delivered[0].ok);
  EXPECT_EQ(delivered[0].json, "\"the command ended without an answer\"");
}

}  // namespace
}  // namespace tavik::shell
