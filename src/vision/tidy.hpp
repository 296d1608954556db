#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::vision::screen {

// A tidied line shorter than this (in characters, once trimmed) is noise: a stray glyph or a border piece.
inline constexpr std::size_t kMinScreenLineChars = 2;
// The most characters of screen text a prompt gets; a longer text keeps its end, where the latest output is.
inline constexpr std::size_t kMaxScreenTextChars = 6000;

// Recognised text made fit for a prompt: lines split at "\n" (a "\r" before it belongs to the break),
// trailing white space removed, lines under kMinScreenLineChars characters dropped, the rest joined with
// "\n" and, past kMaxScreenTextChars characters, cut to "…\n" and the last kMaxScreenTextChars characters.
// Characters are code points and white space is Unicode White_Space. Never fails.
std::string tidy_text(std::string_view raw);

}  // namespace tavik::vision::screen
