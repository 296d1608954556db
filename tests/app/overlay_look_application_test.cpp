// How the real program's overlay looks on screen after use, with and without a compositing manager: after a
// long answer, a clear, clicks on its controls, a short answer and an emergency stop with Resume, it shows
// what a fresh program shows for the same state. On the way, the first summon fits the panel, and what is
// typed after the clicks reaches the prompt. Screenshots of every state stay in the build folder for review.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"
#include "support/app_session.hpp"
#include "support/program_settings.hpp"
#include "support/window_pixels.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik::test;

// The offline provider repeats the question in its answer, so a long question makes a long answer.
constexpr std::string_view kLongQuestion =
    "Explain in plain words how a compiler turns source text into machine code, going through the lexer, the "
    "parser, the checks of types and names, the intermediate forms, the optimiser and the final code generator, "
    "and say for each step what can go wrong and how the error reaches the programmer";
constexpr std::string_view kShortQuestion = "Hi there";

const std::filesystem::path kArtifacts = TAVIK_ARTIFACTS_DIR;

struct Look {
  const char* name;
  bool composited;
};

// Waits (bounded) until the window's size has held still for a while: the page has caught up.
bool settled(const std::string& window) {
  auto last = geometry_of(window);
  int unchanged = 0;
  return wait_until(
      [&] {
        const auto now = geometry_of(window);
        const bool same = now && last && now->width == last->width && now->height == last->height;
        unchanged = same ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 25;
      },
      20s);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// One start of the program, summoned and sized to its page.
class Summoned {
 public:
  explicit Summoned(const std::string& output) : program_(TAVIK_BINARY, output), output_(output) {}

  // Returns an empty text on success, else what went wrong.
  std::string summon() {
    if (!program_.started()) return "the program did not start";
    const std::size_t ready_before = count_of(read_all(program_logs()), "app.ready");
    if (!wait_until([&] { return count_of(read_all(program_logs()), "app.ready") > ready_before; }, 30s))
      return "no app.ready" + diagnostics();
    if (!succeeds({"xdotool", "key", "ctrl+space"})) return "xdotool failed";
    if (!wait_until([&] { return !(overlay_ = visible_overlay()).empty(); }, 20s)) return "never shown";
    if (!wait_until([&] { return output_of({"xdotool", "getactivewindow"}) == overlay_ + "\n"; }, 20s))
      return "the overlay never got the focus";
    // The page fits the window to its panel as soon as it runs.
    if (!wait_until([&] { return height_of(overlay_) != 128; }, 30s)) return "never sized" + diagnostics();
    if (!settled(overlay_)) return "the window never stopped changing size";
    return "";
  }

  // Types a question, sends it and waits for its answer to finish and the window to settle.
  bool ask(std::string_view question) {
    const std::size_t done_before = count_of(read_all(program_logs()), "agent.turn.completed");
    if (!succeeds({"xdotool", "type", "--delay", "4", std::string(question)})) return false;
    if (!succeeds({"xdotool", "key", "Return"})) return false;
    return wait_until([&] { return count_of(read_all(program_logs()), "agent.turn.completed") > done_before; }, 40s) &&
           settled(overlay_);
  }

  std::string diagnostics() const { return "\nlog:\n" + read_all(program_logs()) + "\noutput:\n" + read_all(output_); }
  const std::string& overlay() const { return overlay_; }
  std::optional<int> stop() { return program_.stop(SIGTERM, 20s); }

 private:
  Program program_;
  std::string output_;
  std::string overlay_;
};

// Pixels whose colour differs by more than a rounding step, outside the rows [skip_from, skip_to).
int differing_pixels(const Picture& a, const Picture& b, int skip_from, int skip_to) {
  int differing = 0;
  for (int y = 0; y < a.height; ++y) {
    if (y >= skip_from && y < skip_to) continue;
    for (int x = 0; x < a.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 3;
      for (int channel = 0; channel < 3; ++channel) {
        if (std::abs(int{static_cast<unsigned char>(a.rgb[at + channel])} -
                     int{static_cast<unsigned char>(b.rgb[at + channel])}) > 3) {
          ++differing;
          break;
        }
      }
    }
  }
  return differing;
}

class OverlayLook : public ::testing::TestWithParam<Look> {};

TEST_P(OverlayLook, RepaintsLeaveTheSamePixelsAsAFreshPaint) {
  if (!in_x11_session()) return rerun_in_x11_session(std::chrono::seconds(170));
  const Look look = GetParam();
  const ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::filesystem::path& test_dir = desktop.test_dir;
  std::optional<ChildProcess> compositor;
  if (look.composited) {
    compositor.emplace(std::vector<std::string>{"xcompmgr"}, (test_dir / "xcompmgr.log").string());
    ASSERT_TRUE(wait_until(screen_composited, 10s)) << "the compositing manager never took the screen";
  }
  ASSERT_TRUE(store_program_settings(offline_settings(15)));
  const std::string prefix = std::string("overlay-") + look.name + "-";
  const auto shot = [&](const std::string& window, const std::string& name) {
    const auto file = kArtifacts / (prefix + name + ".png");
    EXPECT_TRUE(save_screenshot(window, file)) << name;
    return file;
  };

  std::filesystem::path used;
  {
    Summoned tavik((test_dir / "used.out").string());
    const std::string failure = tavik.summon();
    ASSERT_EQ(failure, "");
    const std::string& overlay = tavik.overlay();
    shot(overlay, "summoned");
    // The first summon fits the panel: it is as tall as after an edit has measured the prompt again.
    const int summoned_height = height_of(overlay);
    ASSERT_TRUE(succeeds({"xdotool", "type", "x"}));
    ASSERT_TRUE(succeeds({"xdotool", "key", "BackSpace"}));
    ASSERT_TRUE(settled(overlay));
    EXPECT_EQ(summoned_height, height_of(overlay));

    ASSERT_TRUE(tavik.ask(kLongQuestion)) << "the long answer never finished" << tavik.diagnostics();
    shot(overlay, "long-answer");
    // Cleared, then a new session, so that the short answer counts the turns as a fresh program does.
    ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+k"}));
    ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+n"}));
    ASSERT_TRUE(settled(overlay));
    // Controls clicked round to where they started: a mode forward and back, a length forward and back, Pin
    // off and on. Each click repaints its control; none of them takes the keyboard from the prompt.
    const auto click_round = [&] {
      const auto where = geometry_of(overlay);
      if (!where) return false;
      const int status_bar = where->height - 16;
      const int pin = where->width - 124;
      const std::tuple<int, int, const char*> clicks[] = {{35, status_bar, "1"},  {35, status_bar, "3"},
                                                          {100, status_bar, "1"}, {100, status_bar, "3"},
                                                          {pin, 15, "1"},         {pin, 15, "1"}};
      for (const auto& [x, y, button] : clicks) {
        // Pressed and released apart, and never two within a double click's time.
        if (!succeeds({"xdotool", "mousemove", std::to_string(where->x + x), std::to_string(where->y + y), "mousedown",
                       button, "sleep", "0.1", "mouseup", button, "sleep", "0.5"}))
          return false;
      }
      return true;
    };
    ASSERT_TRUE(click_round());
    ASSERT_TRUE(succeeds({"xdotool", "mousemove", "0", "0"}));
    shot(overlay, "clicked");
    ASSERT_TRUE(tavik.ask(kShortQuestion))
        << "what was typed after the clicks never reached the prompt" << tavik.diagnostics();
    const int answered_height = height_of(overlay);

    // The emergency stop hides the overlay; summoned again it shows the banner, and Resume takes it away.
    ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+alt+k"}));
    ASSERT_TRUE(wait_until([&] { return visible_overlay().empty(); }, 20s)) << "the emergency stop left it shown";
    ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+space"}));
    ASSERT_TRUE(wait_until([&] { return height_of(overlay) > answered_height && !visible_overlay().empty(); }, 20s))
        << "no banner" << tavik.diagnostics();
    ASSERT_TRUE(settled(overlay));
    shot(overlay, "stopped");
    const auto where = geometry_of(overlay);
    ASSERT_TRUE(where);
    // The banner's action sits at its right end, level with its middle, under the header.
    ASSERT_TRUE(succeeds({"xdotool", "mousemove", std::to_string(where->x + where->width - 52),
                          std::to_string(where->y + 72), "click", "1"}));
    ASSERT_TRUE(wait_until([&] { return height_of(overlay) == answered_height; }, 20s))
        << "the banner stayed after Resume" << tavik.diagnostics();
    ASSERT_TRUE(settled(overlay));
    // Repaints that leave the window's size alone (a change of size makes the view paint everything afresh):
    // the controls clicked round once more, and the Enter hint shown and taken away.
    ASSERT_TRUE(click_round());
    ASSERT_TRUE(succeeds({"xdotool", "type", "abc"}));
    ASSERT_TRUE(succeeds({"xdotool", "key", "BackSpace", "BackSpace", "BackSpace"}));
    // The pointer leaves the window so that no hover colour is in the picture.
    ASSERT_TRUE(succeeds({"xdotool", "mousemove", "0", "0"}));
    ASSERT_TRUE(settled(overlay));
    used = shot(overlay, "after-use");
    ASSERT_EQ(tavik.stop(), 0);
  }

  std::filesystem::path fresh;
  {
    Summoned tavik((test_dir / "fresh.out").string());
    const std::string failure = tavik.summon();
    ASSERT_EQ(failure, "");
    // The program takes up the last session; the other program asked in a new one.
    ASSERT_TRUE(succeeds({"xdotool", "key", "ctrl+n"}));
    ASSERT_TRUE(tavik.ask(kShortQuestion)) << "the short answer never finished" << tavik.diagnostics();
    ASSERT_TRUE(succeeds({"xdotool", "mousemove", "0", "0"}));
    ASSERT_TRUE(settled(tavik.overlay()));
    fresh = shot(tavik.overlay(), "fresh");
    ASSERT_EQ(tavik.stop(), 0);
  }
  compositor.reset();

  const auto after_use = read_picture(used);
  const auto first_paint = read_picture(fresh);
  ASSERT_TRUE(after_use && first_paint);
  ASSERT_EQ(after_use->width, first_paint->width);
  ASSERT_EQ(after_use->height, first_paint->height);
  // The line under the answer gives its timings, which differ between the two runs; it sits just above the
  // status bar.
  const int timings_to = after_use->height - 44;
  EXPECT_LE(differing_pixels(*after_use, *first_paint, timings_to - 22, timings_to), 20)
      << "compare " << used << " with " << fresh;
}

INSTANTIATE_TEST_SUITE_P(Screens, OverlayLook, ::testing::Values(Look{"plain", false}, Look{"composited", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
