/*
 * Maps an operation name from a page to an enum value, decides by window label whether that
 * operation is permitted, and carries a command's answer back once. The name lookup grants
 * nothing: permission is the separate check in bridge_allows. Copies of a responder share one
 * State, whose atomic flag settles which answer gets delivered.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/windows.hpp"

namespace tavik::shell {

std::optional<BridgeOperation> bridge_operation_named(std::string_view name) {
  if (name == "invoke") return BridgeOperation::Invoke;
  if (name == "listen") return BridgeOperation::Listen;
  if (name == "startDragging") return BridgeOperation::StartDragging;
  if (name == "closeWindow") return BridgeOperation::CloseWindow;
  if (name == "openUrl") return BridgeOperation::OpenUrl;
  return std::nullopt;
}

bool bridge_allows(std::string_view window_label, BridgeOperation operation) {
  const bool overlay = window_label == kOverlayLabel;
  const bool settings = window_label == kSettingsLabel;
  switch (operation) {
    case BridgeOperation::Invoke: return true;
    case BridgeOperation::Listen: return overlay || settings;
    case BridgeOperation::StartDragging: return overlay;        // the overlay's header
    case BridgeOperation::CloseWindow: return settings;         // Escape in the settings window
    case BridgeOperation::OpenUrl: return overlay || settings;  // links in answers; the "Get a key" button
  }
  return false;
}

CommandAnswer CommandAnswer::failure(const TavikError& error) {
  // With the replace handler, invalid UTF-8 in the message becomes U+FFFD; the default handler
  // would throw here and the page would get no error text.
  return {false, error.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

CommandAnswer CommandAnswer::refusal(std::string_view text) {
  return {false, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

struct CommandResponder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    // Runs on whichever thread drops the last copy, so the deliver function must cope with that
    // thread too.
    if (!done.exchange(true)) deliver(CommandAnswer::refusal("the command ended without an answer"));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Deliver deliver;
  std::atomic<bool> done = false;
};

CommandResponder::CommandResponder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void CommandResponder::operator()(CommandAnswer answer) const {
  // Setting and testing in one step lets one of two racing threads through; a separate load and
  // store could pass both.
  if (state_->done.exchange(true)) return;
  state_->deliver(std::move(answer));
}

bool CommandResponder::answered() const { return state_->done.load(); }

}  // namespace tavik::shell
