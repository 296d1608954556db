/*
 * Checks which monitor monitor_containing picks for a pointer position, given monitors in list
 * order. The cases cover edges, gaps, fractions and an overlap.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

// Builds a monitor whose work area is its whole area, at scale 1.0.
Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  return {.name = std::move(name),
          .position = {x, y},
          .size = {width, height},
          .work_area_position = {x, y},
          .work_area_size = {width, height},
          .scale_factor = 1.0};
}

TEST(MonitorContaining, FirstMonitorHoldingThePointWithRightAndBottomEdgesExcluded) {
  // The last monitor lies fully inside "main" but comes later in the list, so (100, 100) must
  // still give "main".
  const std::vector<Monitor> monitors = {monitor("left", -1920, 0, 1920, 1080), monitor("main", 0, 0, 2560, 1440),
                                         monitor("overlapping", 0, 0, 800, 600)};
  struct Case {
    PointerPosition pointer;
    std::optional<std::string_view> name;
  };
  // "left" spans -1920 up to but not including 0, so x = -0.5 is on it and x = 0 belongs to
  // "main".
  const Case cases[] = {
      {{-1920, 0}, "left"},       {{-0.5, 1079.9}, "left"},      {{0, 0}, "main"},
      {{100, 100}, "main"},       {{-1920, 1080}, std::nullopt}, {{2559.99, 10}, "main"},
      {{2560, 10}, std::nullopt}, {{10, 1440}, std::nullopt},    {{-1921, 5}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = monitor_containing(monitors, c.pointer);
    EXPECT_EQ(found ? std::optional<std::string_view>(found->name) : std::nullopt, c.name)
        << c.pointer.x << "," << c.pointer.y;
  }
  EXPECT_EQ(monitor_containing({}, {0, 0}), std::nullopt);
}

}  // namespace
}  // namespace tavik::shell
