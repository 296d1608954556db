#pragma once

#include <string>
#include <vector>

#include "hotkeys/bindings.hpp"

namespace tavik {

// Where the tray icon stands once start-up has ended.
enum class TrayPresence { Shown, TurnedOff, NoHost, Failed };

// What a person who started the program from a terminal needs to know there: that it runs, how to summon
// it, and how to quit it when no tray icon offers a menu.
struct StartupFacts {
  std::vector<hotkeys::HotkeyBinding> bindings;
  TrayPresence tray = TrayPresence::Shown;
  long process_id = 0;
};

// A few lines of plain text, each ending in a newline.
std::string startup_notice(const StartupFacts& facts);

// An accelerator as a person reads it: "Ctrl+Space", "Ctrl+Alt+K"; a text that is no shortcut stays as written.
std::string readable_accelerator(std::string_view accelerator);

}  // namespace tavik
