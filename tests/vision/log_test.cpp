/*
 * Runs two screen reads while the log is captured, one with a remembered title that fits no window
 * and one without a title, then searches the finished text for the lines they left.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/fake_capture_kit.hpp"
#include "support/log_capture.hpp"
#include "vision/screen.hpp"

namespace tavik::vision::screen {
namespace {

using fakes::FakeCaptureKit;

TEST(ScreenReadLog, TellsTheCaptureAndAMissingRememberedWindow) {
  // The filter lets debug lines through for the vision part only; at plain info level the line
  // about the missing window would not be written.
  fakes::LogCapture capture("info,tavik_lib::vision=debug");
  ASSERT_TRUE(capture.installed());
  FakeCaptureKit kit;
  kit.windows = {{.handle = 1, .app_name = "Terminal", .title = "shell"}};
  kit.foreground = 1;
  ASSERT_TRUE(read_target(kit, capture::LastActive{}, "Closed editor").has_value());
  ASSERT_TRUE(read_target(kit, capture::LastActive{}, std::nullopt).has_value());

  // Taken after both reads, so the positions found below can be compared within one text.
  const std::string log = capture.finish();
  const auto missing = log.find("DEBUG tavik_lib::vision::screen: vision.last_active.missing\n");
  const auto captured = log.find(
      "INFO tavik_lib::vision::screen: vision.screen.captured target=\"last active window\" lines=0 "
      "duration_ms=");
  EXPECT_NE(missing, std::string::npos) << log;
  EXPECT_NE(captured, std::string::npos) << log;
  // The search for the remembered window comes first, and the capture follows with the foreground
  // window.
  EXPECT_LT(missing, captured);
  // Only the read with a remembered title looked for it.
  EXPECT_EQ(log.find("vision.last_active.missing", captured), std::string::npos) << log;
  EXPECT_NE(log.find("vision.screen.captured", captured + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace tavik::vision::screen
