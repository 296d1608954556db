/*
 * Runs every listed key name with six modifier sets through parse_accelerator and
 * keybinder_accelerator, then hands the resulting text to GTK's own parser. The key value and
 * modifier mask that GTK reads must agree with what was asked for.
 */
#include "hotkeys/accelerator.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace tavik::hotkeys {
namespace {

// Every key name the settings notation knows, with every modifier, must read back through GTK's parser
// as the same combination: a keysym spelled wrong would only show up as a shortcut that never fires.
TEST(KeybinderAccelerator, EveryKeyAndModifierReadsBackThroughGtk) {
  std::vector<std::string> keys = {
      "Space",       "Tab",          "Enter",     "Escape",      "Backspace", "Delete",    "Insert", "Home",
      "End",         "PageUp",       "PageDown",  "Up",          "Down",      "Left",      "Right",  "Plus",
      "Minus",       "Equal",        "Comma",     "Period",      "Slash",     "Semicolon", "Quote",  "Backquote",
      "BracketLeft", "BracketRight", "Backslash", "PrintScreen", "Pause",
  };
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  // With the 29 names above, 26 letters, 10 digits and 24 function keys, the list holds 89 keys.
  for (int n = 1; n <= 24; ++n) keys.push_back(fmt::format("F{}", n));

  const struct {
    std::string prefix;
    GdkModifierType mask;
  } modifier_sets[] = {
      {"", GdkModifierType(0)},
      {"CommandOrControl+", GDK_CONTROL_MASK},
      {"Alt+", GDK_MOD1_MASK},
      {"Shift+", GDK_SHIFT_MASK},
      {"Super+", GDK_SUPER_MASK},
      {"Ctrl+Alt+Shift+Super+", GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK)},
  };

  // Collects one key value for each name. A set drops duplicates, so its size falls below the
  // number of names if two of them lead to the same key.
  std::set<guint> keyvals;
  for (const auto& key : keys) {
    guint first_keyval = 0;
    for (const auto& modifiers : modifier_sets) {
      const auto parsed = parse_accelerator(modifiers.prefix + key);
      ASSERT_TRUE(parsed) << modifiers.prefix << key;
      const std::string grab = keybinder_accelerator(*parsed);
      guint keyval = 0;
      GdkModifierType mask = GdkModifierType(0);
      // GTK sets both outputs to zero when it cannot read the text, which is why a zero keyval
      // counts as failure.
      gtk_accelerator_parse(grab.c_str(), &keyval, &mask);
      EXPECT_NE(keyval, 0u) << grab;
      EXPECT_EQ(mask, modifiers.mask) << grab;
      // The first modifier set, which is empty, fixes the key value; adding modifiers must not
      // change it.
      if (first_keyval == 0) first_keyval = keyval;
      EXPECT_EQ(keyval, first_keyval) << grab;
    }
    keyvals.insert(first_keyval);
  }
  EXPECT_EQ(keyvals.size(), keys.size()) << "two key names grab the same key";
}

}  // namespace
}  // namespace tavik::hotkeys
