#include <string>

#include <gtest/gtest.h>

#include "agent/turn_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace tavik::agent {
namespace {

using tavik::testing::RefusedPort;

class TurnLog : public testing::TurnFixture {};

TEST_F(TurnLog, TellsFailureFallBackAndCompletionInTheAgentsEvents) {
  fakes::LogCapture capture;
  ASSERT_TRUE(capture.installed());
  RefusedPort refused;
  Settings settings = testing::quiet_settings();
  testing::use_loopback(settings, refused.base_url() + "/v1");
  open(settings);

  run(inputs(new_session(), "Offline?"));
  settings.providers.fallback_to_mock_when_offline = true;
  state().replace_settings(settings);
  run(inputs(new_session(), "Offline again?"));

  const std::string log = capture.finish();
  const auto failed = log.find(
      "WARN tavik_lib::agent: agent.turn.failed error=\"Network problem: could not connect to the provider\" "
      "kind=Network");
  const auto fell_back = log.find("WARN tavik_lib::agent: agent.provider.offline_falling_back_to_mock");
  const auto completed =
      log.find("INFO tavik_lib::agent: agent.turn.completed provider=Mock model=tavik-mock-1 duration_ms=");
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_NE(fell_back, std::string::npos) << log;
  EXPECT_NE(completed, std::string::npos) << log;
  EXPECT_LT(failed, fell_back);
  EXPECT_LT(fell_back, completed);
  EXPECT_NE(log.find("dropped_messages=0", completed), std::string::npos);
}

}  // namespace
}  // namespace tavik::agent
