/*
 * Tests the check of whether the overlay can be seen in a screen capture. A run shows the overlay,
 * turns its protection on, has the page raise a marker, captures the monitor that holds the
 * overlay and measures the marker's share of the picture. It then lowers the marker and hides the
 * overlay again if it was hidden before. Most tests call the function directly through the
 * fixture's helper, and the last goes through the dispatcher. The fake monitors, overlay and event
 * record are shared state, so the looping tests renew or clear what they compare.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/protection_test.hpp"
#include "support/fake_capture_kit.hpp"

namespace tavik::commands {
namespace {

using testing::CommandTest;
using testing::Json;
using testing::spawned_call;

// Builds a grey picture, four bytes to a pixel, whose first pixels in row order carry the marker
// colour. The marker count must not exceed width times height, as the loop doesn't check it.
platform::CapturedImage screen_with_marker(std::uint32_t width, std::uint32_t height, std::uint32_t marker_pixels) {
  platform::CapturedImage image{.width = width, .height = height, .pixels = {}};
  // The cast comes first so that the product is worked out in size_t and not in 32 bits.
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 40);
  for (std::uint32_t i = 0; i < marker_pixels; ++i) {
    image.pixels[i * 4] = 255;
    image.pixels[i * 4 + 1] = 0;
    image.pixels[i * 4 + 2] = 255;
  }
  return image;
}

// The self-test over two monitors, the overlay on the second: a fake window, a fake display, and the events.
class ProtectionTest : public CommandTest {
 protected:
  ProtectionTest() {
    auto left = screen_with_marker(1920, 1080, 0);
    // 40,000 of 1,000,000 pixels make a marker ratio of 0.04, while the left screen has none. The
    // ratio therefore also tells which screen was captured.
    auto right = screen_with_marker(1000, 1000, 40'000);
    kit->screens = {
        {.monitor = {.x = 0, .y = 0, .width = 1920, .height = 1080, .name = "Left"}, .image = std::move(left)},
        {.monitor = {.x = 1920, .y = 0, .width = 1000, .height = 1000, .name = "Right"}, .image = std::move(right)}};
    // Spans x 2100 to 2720 and y 200 to 328, wholly inside the right monitor, which covers x 1920
    // to 2920.
    overlay->set_area({.x = 2100, .y = 200, .width = 620, .height = 128});
    dispatcher.reset();
    // Rebuilt so that the command captures through this kit. Tests that later swap the overlay or
    // the kit use run, which reads those members at each call.
    dispatcher.emplace(state, events, overlay, shortcuts, capabilities, nullptr, kit);
  }

  Result<platform::verify::ProtectionReport> run(std::stop_token stop = {}) {
    // No delay before the capture, since the fake screens are ready at once.
    return run_protection_test(*overlay, kit.get(), *events, std::chrono::milliseconds(0), std::move(stop));
  }

  // Picks the marker events out of the rest, in order: "true" raises the marker and "false" lowers
  // it.
  std::vector<std::string> marker_payloads() const {
    std::vector<std::string> payloads;
    for (const auto& event : events->events()) {
      if (event.name == "protection:marker") payloads.push_back(event.payload);
    }
    return payloads;
  }

  std::shared_ptr<fakes::FakeCaptureKit> kit = std::make_shared<fakes::FakeCaptureKit>();
};

TEST_F(ProtectionTest, CapturesTheMonitorThatHoldsTheOverlayAndPutsEverythingBackAsItWas) {
  struct Case {
    const char* name;
    bool shown_before;
    std::vector<std::string> calls;
  };
  // Visibility is asked for first, because showing the overlay would hide the answer needed at the
  // end. It's asked for again after protection is set, together with the area, to find out whether
  // and where the overlay really is on screen.
  const Case cases[] = {
      {"a hidden overlay is shown for the test and hidden again",
       false,
       {"visible?", "show as is", "protect 1", "visible?", "area?", "hide quietly"}},
      {"a shown overlay stays shown", true, {"visible?", "show as is", "protect 1", "visible?", "area?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay = std::make_shared<fakes::FakeOverlayControl>(events);
    overlay->set_area({.x = 2100, .y = 200, .width = 620, .height = 128});
    overlay->set_shown(c.shown_before);
    events->clear();
    const auto report = run();
    ASSERT_TRUE(report) << report.error().debug();
    // The fake picture holds the marker whatever the overlay does, so the report has to say that
    // it was visible.
    EXPECT_FALSE(report->is_protected);
    EXPECT_TRUE(report->conclusive);
    EXPECT_DOUBLE_EQ(report->marker_ratio, 0.04);
    EXPECT_EQ(overlay->calls(), c.calls);
    EXPECT_EQ(overlay->shown(), c.shown_before);
    EXPECT_EQ(marker_payloads(), (std::vector<std::string>{"true", "false"}));
  }
  EXPECT_TRUE(kit->was_called("capture_monitor_image Right"));
  // The kit is shared by both cases, so neither of them captured the left screen.
  EXPECT_FALSE(kit->was_called("capture_monitor_image Left"));
}

TEST_F(ProtectionTest, AnOverlayThatWasNotOnScreenGivesAnInconclusiveReportOfTheFirstMonitor) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"visibility unknown", [&] { overlay->fail_operation("visible?", TavikError::platform("no answer")); }},
      {"area unknown", [&] { overlay->fail_operation("area?", TavikError::platform("no answer")); }},
      {"on no monitor", [&] { overlay->set_area({.x = -3000, .y = 0, .width = 620, .height = 128}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay = std::make_shared<fakes::FakeOverlayControl>(events);
    overlay->set_shown(true);
    // Runs after the new overlay is made, because the lambda acts on whatever the member points to
    // at that time.
    c.arrange();
    const auto report = run();
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_FALSE(report->conclusive);
    // Reads as protected only because that picture has no marker, so this value means nothing
    // unless the report is conclusive.
    EXPECT_TRUE(report->is_protected);  // the first monitor shows no marker
    EXPECT_EQ(kit->calls().back(), "capture_monitor_image Left");
  }
  // A visibility that could not be read counts as hidden, so the overlay is hidden at the end.
  overlay = std::make_shared<fakes::FakeOverlayControl>(events);
  overlay->set_shown(true);
  overlay->fail_operation("visible?", TavikError::platform("no answer"));
  ASSERT_TRUE(run());
  EXPECT_FALSE(overlay->shown());
}

TEST_F(ProtectionTest, EveryFailureLowersTheMarkerAndHidesTheOverlayAgainOnceItWasShown) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string kind;
    std::string message;
    // The marker events expected. There are none if the overlay was never shown, and a lone
    // "false" if protection failed, since the marker is raised only after that step but lowered on
    // every way out once the overlay is shown.
    std::vector<std::string> markers;
    bool showed;
    bool stop = false;
  };
  const Case cases[] = {
      {"no overlay", [&] { overlay->remove_overlay(); }, "platform", "the overlay window is missing", {}, false},
      {"showing fails",
       [&] { overlay->fail_operation("show as is", TavikError::platform("no display")); },
       "platform",
       "no display",
       {},
       false},
      {"protection cannot be set",
       [&] { overlay->fail_operation("protect 1", TavikError::platform("could not set content protection: x")); },
       "platform",
       "could not set content protection: x",
       {"false"},
       true},
      {"monitors cannot be listed",
       [&] { kit->monitor_list_error = "randr failed"; },
       "platform",
       "could not enumerate displays: randr failed",
       {"true", "false"},
       true},
      {"no monitor",
       [&] { kit->screens.clear(); },
       "platform",
       "no display was found to capture",
       {"true", "false"},
       true},
      {"the capture fails",
       [&] { kit->screens[1].capture_error = "shm failed"; },
       "platform",
       "could not capture the screen: shm failed",
       {"true", "false"},
       true},
      {"the program closes during the wait",
       [] {},
       "internal",
       "the protection test did not finish: the program is closing",
       {"true", "false"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay = std::make_shared<fakes::FakeOverlayControl>(events);
    overlay->set_area({.x = 2100, .y = 200, .width = 620, .height = 128});
    kit = std::make_shared<fakes::FakeCaptureKit>();
    // The screens have no pictures, as each case fails before one would be examined.
    kit->screens = {{.monitor = {.x = 0, .y = 0, .width = 1920, .height = 1080, .name = "Left"}},
                    {.monitor = {.x = 1920, .y = 0, .width = 1000, .height = 1000, .name = "Right"}}};
    events->clear();
    c.arrange();
    std::stop_source stopping;
    // Stopped before the run begins, yet the marker still goes up and down: the stop is noticed
    // only at the wait, and cleaning up follows as for the other failures.
    if (c.stop) stopping.request_stop();
    const auto report = run(stopping.get_token());
    ASSERT_FALSE(report);
    const Json error = report.error().to_json();
    EXPECT_EQ(error["kind"], c.kind);
    // Searches within the message, because the JSON form puts a prefix before the error's own
    // text.
    EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos) << error["message"];
    EXPECT_EQ(marker_payloads(), c.markers);
    EXPECT_FALSE(overlay->shown());
    const auto calls = overlay->calls();
    // Hidden exactly once after being shown, and not at all if showing never succeeded.
    EXPECT_EQ(std::ranges::count(calls, "hide quietly"), c.showed ? 1 : 0);
  }
}

TEST_F(ProtectionTest, TheCommandRunsWithTheKillSwitchOnAndScreenReadingOffAndAnswersTheReport) {
  Settings settings = state->settings_snapshot();
  settings.privacy.screen_capture_enabled = false;
  replace_settings(settings);
  // Set on the state directly, so the overlay isn't touched and no event is sent before the
  // command runs.
  state->privacy().engage_kill_switch();

  const Answer answer = spawned_call(*dispatcher, "test_content_protection", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json report = Json::parse(answer.json);
  EXPECT_EQ(report["protected"], false);
  EXPECT_EQ(report["conclusive"], true);
  EXPECT_DOUBLE_EQ(report["markerRatio"].get<double>(), 0.04);
  // The ratio 0.04 is written as a percentage with two decimals, 4.00%.
  EXPECT_EQ(report["detail"],
            "The overlay WAS visible in the capture (4.00% of the screen). Screen sharing on this machine would "
            "show it.");
  EXPECT_EQ(report["caveats"].size(), 5u);
  EXPECT_EQ(marker_payloads(), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(overlay->shown());
}

}  // namespace
}  // namespace tavik::commands
