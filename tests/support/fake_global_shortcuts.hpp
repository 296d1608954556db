#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/global_shortcuts.hpp"

namespace tavik::testing {

// An in-process stand-in for the desktop's key grabs. Combinations are keyed by their canonical text, so
// two spellings of one combination collide as they do on a real display.
class FakeGlobalShortcuts final : public hotkeys::GlobalShortcuts {
 public:
  // Another application holds this combination: registering it fails with `reason`.
  void hold_elsewhere(const std::string& accelerator, std::string reason) {
    elsewhere_[key_of(accelerator)] = std::move(reason);
  }
  void fail_unregister_all(std::string reason) { unregister_all_failure_ = std::move(reason); }

  std::expected<void, std::string> register_accelerator(const hotkeys::Accelerator& accelerator,
                                                        PressHandler on_press) override {
    const std::string key = hotkeys::canonical_text(accelerator);
    if (const auto other = elsewhere_.find(key); other != elsewhere_.end()) return std::unexpected(other->second);
    if (held_.contains(key)) return std::unexpected("already registered by this application");
    held_.emplace(key, std::move(on_press));
    return {};
  }

  std::expected<void, std::string> unregister_accelerator(const hotkeys::Accelerator& accelerator) override {
    if (held_.erase(hotkeys::canonical_text(accelerator)) == 0) return std::unexpected("not registered");
    return {};
  }

  std::expected<void, std::string> unregister_all() override {
    ++unregister_all_calls_;
    if (unregister_all_failure_) return std::unexpected(*unregister_all_failure_);
    held_.clear();
    return {};
  }

  // Presses the combination written `accelerator`: runs its handler; false when the program holds none.
  bool press(const std::string& accelerator) {
    const auto held = held_.find(key_of(accelerator));
    if (held == held_.end()) return false;
    held->second();
    return true;
  }

  // Canonical texts of the combinations the program holds, sorted.
  std::vector<std::string> held() const {
    std::vector<std::string> keys;
    for (const auto& [key, handler] : held_) keys.push_back(key);
    return keys;
  }

  int unregister_all_calls() const { return unregister_all_calls_; }

 private:
  static std::string key_of(const std::string& accelerator) {
    const auto parsed = hotkeys::parse_accelerator(accelerator);
    return parsed ? hotkeys::canonical_text(*parsed) : accelerator;
  }

  std::map<std::string, PressHandler> held_;
  std::map<std::string, std::string> elsewhere_;
  std::optional<std::string> unregister_all_failure_;
  int unregister_all_calls_ = 0;
};

}  // namespace tavik::testing
