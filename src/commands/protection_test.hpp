#pragma once

#include <chrono>
#include <stop_token>

#include "commands/services.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "platform/capture_kit.hpp"
#include "platform/protection_check.hpp"

namespace tavik::commands {

inline constexpr std::string_view kProtectionMarkerEvent = "protection:marker";
// Time for the overlay's page to receive the marker and repaint before the screen is captured.
inline constexpr std::chrono::milliseconds kMarkerSettleDelay{700};

// The overlay's capture self-test: shows the overlay as it stands with its exclusion from capture turned on
// (and left on), raises the marker, waits `settle`, captures the monitor that holds the overlay and judges
// the share of marker pixels. Whatever happens after the overlay was shown, the marker is lowered and an
// overlay that was hidden before is hidden again. A stop request during the wait ends the test unfinished.
Result<platform::verify::ProtectionReport> run_protection_test(OverlayControl& overlay, platform::CaptureKit* kit,
                                                               EventSink& events, std::chrono::milliseconds settle,
                                                               std::stop_token stop);

}  // namespace tavik::commands
