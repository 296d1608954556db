/*
 * Answers every title request with nothing and keeps no state; the factory hands the caller sole
 * ownership of the object.
 */
#include "platform/foreground_window.hpp"

namespace tavik::platform {
namespace {

class UnknownForegroundWindow final : public ForegroundWindow {
 public:
  std::optional<std::string> title() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<ForegroundWindow> unknown_foreground_window() { return std::make_unique<UnknownForegroundWindow>(); }

}  // namespace tavik::platform
