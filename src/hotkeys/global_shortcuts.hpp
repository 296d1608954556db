#pragma once

#include <expected>
#include <functional>
#include <string>

#include "hotkeys/accelerator.hpp"

namespace tavik::hotkeys {

// The desktop's facility for system-wide shortcuts (key grabs). An implementation carries every call out
// on the main thread and returns once it is done there; a failure is the facility's own explanation,
// shown to the user inside a sentence of ours.
class GlobalShortcuts {
 public:
  // Runs on the main thread for each press of the combination; releases do not call it.
  using PressHandler = std::function<void()>;

  virtual ~GlobalShortcuts() = default;

  // Makes the combination reach `on_press` whichever application has the focus. Fails when the
  // combination is already held, by another application or by this program.
  virtual std::expected<void, std::string> register_accelerator(const Accelerator& accelerator,
                                                                PressHandler on_press) = 0;
  // Gives one combination back; fails when this program does not hold it.
  virtual std::expected<void, std::string> unregister_accelerator(const Accelerator& accelerator) = 0;
  // Gives back every combination this program holds.
  virtual std::expected<void, std::string> unregister_all() = 0;
};

}  // namespace tavik::hotkeys
