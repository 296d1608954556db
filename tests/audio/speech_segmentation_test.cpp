/*
 * Checks segmentation on synthesized speech instead of square waves, from raw device-format bytes
 * to finished utterances. External programs produce the recording; the test decodes it, feeds it
 * through one resampler in 10 ms blocks and pushes each result to one segmenter, while keeping the
 * resampled signal as a reference. Positions in that signal are the common scale: a simple
 * loudness scan finds the sentences on it, and each utterance is mapped back to its place there
 * for comparison.
 */
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resample.hpp"
#include "audio/sample_format.hpp"
#include "audio/segmenter.hpp"
#include "logging/test_env.hpp"
#include "support/x11_session.hpp"

namespace tavik::audio {
namespace {

using namespace std::chrono_literals;

// Gives the standard output, which may be binary, or nothing if the program gave no result within
// the 20 s limit or ended with a status other than zero.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  const auto result = test::run_program(argv, 20s);
  if (!result || result->exit_status != 0) return std::nullopt;
  return result->out;
}

// Two spoken sentences with 1.5 s between them, as a capture device would deliver them: 48 kHz stereo,
// signed 16-bit little-endian.
std::optional<std::string> two_sentences_at_48k_stereo(const std::filesystem::path& folder) {
  const std::string first = folder / "first.wav";
  const std::string first_padded = folder / "first-padded.wav";
  const std::string second = folder / "second.wav";
  if (!run({"flite", "-voice", "slt", "-t", "The weather is lovely today.", "-o", first})) return std::nullopt;
  if (!run({"flite", "-voice", "slt", "-t", "Please send me the report by Friday.", "-o", second})) return std::nullopt;
  if (!run({"sox", first, first_padded, "pad", "0.5", "1.5"})) return std::nullopt;
  // Both inputs are joined in order and written to standard output. The second of silence added at
  // the end outlasts the 23 quiet frames of 30 ms, 690 ms in all, that close an utterance.
  return run({"sox", first_padded, second, "-t", "raw", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer",
              "-", "pad", "0", "1.0"});
}

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Where the sound is: from the first audible sample to the last one before a second of quiet.
std::vector<Span> audible_stretches(const std::vector<float>& mono) {
  constexpr float kAudible = 0.005F;
  constexpr std::size_t kGap = resample::kTargetRate;
  std::vector<Span> stretches;
  // Starting as if a full second of quiet had passed makes the first audible sample open a
  // stretch, so back() is never called on an empty list. Later pauses split only from one second
  // on: the 1.5 s between the sentences does, a short pause between words does not.
  std::size_t quiet_run = kGap;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (std::fabs(mono[i]) <= kAudible) {
      ++quiet_run;
      continue;
    }
    if (quiet_run >= kGap) stretches.push_back({i, i + 1});
    stretches.back().end = i + 1;
    quiet_run = 0;
  }
  return stretches;
}

TEST(SpeechSegmentation, EachSpokenSentenceBecomesOneUtteranceFromBeforeItsFirstSyllable) {
  tavik::testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  const auto raw = two_sentences_at_48k_stereo(folder.path());
  ASSERT_TRUE(raw.has_value()) << "flite and sox must be installed (scripts/setup)";
  const std::vector<float> interleaved =
      decode_samples(SampleFormat::I16, std::as_bytes(std::span(raw->data(), raw->size())));

  // The capture hands over 10 ms of input at a time to one converter.
  constexpr std::size_t kBlock = 480 * 2;
  auto converter = resample::Converter::create(2, 48000);
  ASSERT_TRUE(converter) << converter.error();
  Segmenter segmenter{SegmenterConfig{}};
  std::vector<float> mono;
  std::vector<Span> utterances;
  std::vector<Utterance> taken;
  // Input at the end that does not fill a block is left out. Converter and segmenter live across
  // all blocks, so frames can build up over several chunks.
  for (std::size_t at = 0; at + kBlock <= interleaved.size(); at += kBlock) {
    std::vector<float> chunk;
    converter->convert(std::span(interleaved).subspan(at, kBlock), chunk);
    // The position computed below relies on this limit: 10 ms at 16 kHz is 160 samples, a third of
    // a frame.
    ASSERT_LE(chunk.size(), 160U);
    mono.insert(mono.end(), chunk.begin(), chunk.end());
    for (auto& event : segmenter.push(chunk)) {
      auto* utterance = std::get_if<Utterance>(&event);
      if (utterance == nullptr) continue;
      // A chunk completes at most one frame, so the utterance ends with the last whole frame seen.
      const std::size_t end = mono.size() / 480 * 480;
      // Counting back from the end gives the start. With 16,100 samples so far, the end is 33 x
      // 480 = 15,840, and an utterance of 28 frames would start at 2,400.
      utterances.push_back({end - utterance->samples.size(), end});
      taken.push_back(std::move(*utterance));
    }
  }
  EXPECT_FALSE(segmenter.finish().has_value()) << "the trailing second of quiet closes the last utterance";

  const std::vector<Span> sentences = audible_stretches(mono);
  ASSERT_EQ(sentences.size(), 2U);
  ASSERT_EQ(utterances.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("sentence " + std::to_string(i + 1));
    // The pre-roll may begin before the first audible sample and the closing quiet may run past
    // the last one, but neither may cut into the sentence. The samples must also equal that piece
    // of the signal exactly, with no gap or repeat.
    EXPECT_LE(utterances[i].start, sentences[i].start);
    EXPECT_GE(utterances[i].end, sentences[i].end);
    EXPECT_EQ(taken[i].samples,
              std::vector<float>(mono.begin() + utterances[i].start, mono.begin() + utterances[i].end));
  }
  EXPECT_LT(utterances[0].end, sentences[1].start);
}

}  // namespace
}  // namespace tavik::audio
