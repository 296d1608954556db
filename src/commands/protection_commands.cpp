#include <condition_variable>
#include <exception>
#include <mutex>

#include "commands/bodies.hpp"
#include "commands/protection_test.hpp"

namespace tavik::commands {
namespace {

TavikError unfinished(std::string_view why) {
  return TavikError::internal("the protection test did not finish: " + std::string(why));
}

// Lowers the marker and hides an overlay that was hidden before the test, on every way out of the test.
class TestEnd {
 public:
  TestEnd(OverlayControl& overlay, EventSink& events, bool was_visible)
      : overlay_(overlay), events_(events), was_visible_(was_visible) {}
  TestEnd(const TestEnd&) = delete;
  TestEnd& operator=(const TestEnd&) = delete;
  ~TestEnd() {
    // Neither failure has anyone to tell: the test's own answer matters more.
    (void)events_.emit(kProtectionMarkerEvent, "false");
    if (!was_visible_) (void)overlay_.hide_overlay_quietly();
  }

 private:
  OverlayControl& overlay_;
  EventSink& events_;
  const bool was_visible_;
};

// Waits out the delay; false when a stop was requested first.
bool settle_for(std::chrono::milliseconds delay, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Result<platform::verify::ProtectionReport> run_protection_test(OverlayControl& overlay, platform::CaptureKit* kit,
                                                               EventSink& events, std::chrono::milliseconds settle,
                                                               std::stop_token stop) {
  if (!overlay.has_overlay()) return fail(TavikError::platform("the overlay window is missing"));
  if (kit == nullptr) return fail(TavikError::platform("screen capture is not available on this desktop"));

  // A visibility the shell cannot report counts as hidden, so the overlay is hidden again afterwards.
  const bool was_visible = overlay.overlay_visible().value_or(false);
  TAVIK_TRY_VOID(overlay.show_overlay_as_is());
  const TestEnd end(overlay, events, was_visible);
  TAVIK_TRY_VOID(overlay.set_content_protection(true));
  (void)events.emit(kProtectionMarkerEvent, "true");

  if (!settle_for(settle, stop)) return fail(unfinished("the program is closing"));

  // Only an overlay that stood on a monitor while the marker was up can show in a capture of it.
  std::optional<platform::verify::ScreenArea> on_screen;
  if (overlay.overlay_visible().value_or(false)) {
    if (auto area = overlay.overlay_area(); area) on_screen = *area;
  }
  try {
    return platform::verify::run_capture_test(*kit, on_screen);
  } catch (const std::exception& error) {
    return fail(unfinished(error.what()));
  }
}

namespace detail {

Answer test_content_protection(const Services& services, const Arguments&, std::stop_token stop) {
  const auto report = run_protection_test(*services.overlay, services.capture.get(), *services.events,
                                          kMarkerSettleDelay, std::move(stop));
  if (!report) return Answer::failure(report.error());
  return Answer::success(platform::verify::to_json(*report));
}

}  // namespace detail
}  // namespace tavik::commands
