#pragma once

#include <string_view>

#include "core/settings.hpp"

// Pure tests on a transcribed text: what to drop, what to mark as a question, which answer mode suits it.
// Each accepts any bytes (malformed UTF-8 is never white space nor a letter), never fails, and is safe on any
// thread. Matching is on the Unicode lower-cased text, so letter case never matters.
namespace tavik::audio::transcribe {

// True for what speech-to-text models typically return for silence, music or noise: nothing but ". ! ? ,",
// a text wrapped in (), ** or [], or one of a few stock phrases ("thank you", "blank_audio", ...).
bool is_hallucination(std::string_view text);

}  // namespace tavik::audio::transcribe

namespace tavik::audio::question {

// A bare acknowledgement ("yeah", "got it", "uh huh"), whatever punctuation surrounds it.
bool is_backchannel(std::string_view text);

// A question mark anywhere decides alone (backchannels aside); without one the text needs three words or
// more and either a tag ending ("..., right?", "over to you") or a question opener as its first words.
bool is_question(std::string_view text);

// Coding when a technical term stands in the text as a whole word, otherwise meeting.
Mode suggest_mode(std::string_view text);

}  // namespace tavik::audio::question
