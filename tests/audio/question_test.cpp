#include "audio/question.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavik::audio {
namespace {

struct TextCase {
  std::string text;
  bool expected;
};

TEST(Hallucination, DropsPunctuationWrappedTextsAndStockPhrasesOnly) {
  const TextCase cases[] = {
      {"Thank you.", true},
      {"thank you!!", true},
      {"BLANK_AUDIO", true},
      {"[BLANK_AUDIO]", true},
      {"(music playing)", true},
      {"*sighs heavily*", true},
      {"...", true},
      {"?", true},
      {"Bye.", true},
      {"*", true},
      {"\u3000 Music.\u00a0", true},  // Unicode white space is trimmed like ASCII
      {"Thank you so much.", false},
      {"(", false},
      {"[", false},
      {"you. you.", false},    // only the ends are trimmed
      {"Thank you .", false},  // the white space before the full stop stays once the stop is gone
      {"(a) and (b", false},
      {"Applause for the team", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(transcribe::is_hallucination(text), expected) << text;
}

TEST(Backchannel, RecognisesBareAcknowledgementsWhateverTheirPunctuation) {
  const TextCase cases[] = {
      {"Yeah.", true},        {"OK!", true},        {"Got it.", true},      {"uh huh", true},
      {"Right?", true},       {"Yes?", true},       {" , mm-hmm . ", true}, {"\u00a0I SEE\u2003", true},
      {"Okay, okay.", false}, {"yeah yeah", false}, {"got  it", false},     {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(question::is_backchannel(text), expected) << text;
}

TEST(Question, MarkOpenerOrTagEndingDecideAndShortTextsAreNotQuestions) {
  const TextCase cases[] = {
      // Backchannels never count, their question marks notwithstanding.
      {"Yeah.", false},
      {"Right?", false},
      {"Yes?", false},
      {"Okay, okay.", false},
      // The question mark decides alone.
      {"Why?", true},
      {"Really?", true},
      {"It is fine, or not ? really", true},
      // Without it: three words or more and an opener or a tag ending.
      {"Why", false},
      {"why not", false},
      {"What time is it", true},
      {"How's it going", true},
      {"WHAT IS THIS", true},
      {"Whatever you want is fine", false},
      {"Explaining this takes time", false},
      {"whatévér we do now", false},     // a non-ASCII letter continues the word
      {"what² is that", false},          // so does a superscript digit
      {"what\u00a0is\u00a0this", true},  // no-break spaces separate words
      {"Is it done", true},
      {"is this okay with you", false},
      {"So what do you think", false},
      {"\"What do you think", false},  // punctuation before the opener hides it
      {"Let's ship it, over to you.", true},
      {"Over to you", true},
      {"I think we should go ahead!!.", true},
      {"Go ahead", false},
      {"We go ahead tomorrow morning", false},
      {"Let us say the cache is cold", true},
      {"", false},
      {" \t\u2028 ", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(question::is_question(text), expected) << text;
}

TEST(SuggestMode, ChoosesCodingForATechnicalTermStandingAsAWholeWord) {
  const struct {
    std::string text;
    Mode expected;
  } cases[] = {
      {"Can you walk me through this function?", Mode::Coding},
      {"What time works for everyone tomorrow?", Mode::Meeting},
      {"How would you sort these?", Mode::Coding},
      {"Did you like the resort?", Mode::Meeting},
      {"Is the apiary open?", Mode::Meeting},  // and the search goes on past the first hit
      {"An apiary, then an api call", Mode::Coding},
      {"Check my_api_key please", Mode::Coding},
      {"What is the big o here?", Mode::Coding},
      {"Look at the big oak?", Mode::Meeting},
      {"Explain the API?", Mode::Coding},
      {"Un résort de sortée", Mode::Meeting},  // accented letters touch the term on both sides
      {"sql² tuning", Mode::Meeting},
      {"the CACHE—again", Mode::Coding},
      {"", Mode::Meeting},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(question::suggest_mode(text), expected) << text;
}

TEST(TextTests, AcceptMalformedUtf8WithoutFailing) {
  const std::string broken = "what \xff\xfe is \xc3 sort";
  EXPECT_FALSE(transcribe::is_hallucination(broken));
  EXPECT_FALSE(question::is_backchannel(broken));
  EXPECT_TRUE(question::is_question(broken));
  EXPECT_EQ(question::suggest_mode(broken), Mode::Coding);
}

}  // namespace
}  // namespace tavik::audio
