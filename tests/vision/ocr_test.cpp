/*
 * Draws known sentences into images, runs the OCR engine on them and compares the words that come
 * back. Recognition is not exact, so the text checks ask for a share of the words, while line
 * counts and error messages are compared exactly. The fixture fixes the locale and owns the folder
 * for the drawn images. Further tests end a read early by deadline or stop request, take its
 * language data away, count threads and pass images that hold no text or have a wrong size.
 */
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/test_env.hpp"
#include "support/fake_capture_kit.hpp"
#include "support/scoped_env.hpp"
#include "support/text_image.hpp"
#include "vision/ocr.hpp"
#include "vision/screen.hpp"

namespace tavik::vision {
namespace {

using platform::CapturedImage;

// The three hold 9, 8 and 7 words, 24 in all, so a share of 0.9 allows two misses: 22 of 24 is
// 0.92, but 21 of 24 is 0.88. The order checks look for fox, wizards and Thursday, one from each
// sentence.
const std::vector<std::string> kSentences{
    "The quick brown fox jumps over the lazy dog.",
    "Seven wizards quietly packed twelve boxes of jam.",
    "Meeting notes: budget review moves to Thursday.",
};

// Splits at white space and keeps letters and digits in lower case, so "notes:" becomes "notes". A
// piece that is only punctuation disappears and does not count as a word.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::string letters;
    for (const char c : word)
      if (std::isalnum(static_cast<unsigned char>(c))) letters += static_cast<char>(std::tolower(c));
    if (!letters.empty()) words.push_back(letters);
  }
  return words;
}

// The share of the expected words that the read text holds, case and punctuation ignored.
double share_of_words_read(const std::vector<std::string>& expected_lines, const std::string& read) {
  const std::vector<std::string> found = words_of(read);
  std::size_t total = 0, hits = 0;
  for (const std::string& line : expected_lines)
    for (const std::string& word : words_of(line)) {
      ++total;
      // Looks for presence only: one "the" in the read text satisfies both in the first sentence,
      // and words may stand in any order. Order is left to separate checks.
      if (std::ranges::find(found, word) != found.end()) ++hits;
    }
  // With no expected words the share is 0, so a comparison against 0.9 fails instead of passing on
  // nothing.
  return total == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(total);
}

// Linux lists one directory per live thread here, including threads that a library started.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class Recognition : public ::testing::Test {
 protected:
  CapturedImage render(std::uint32_t width, std::uint32_t height, int point_size,
                       const std::vector<std::string>& lines) {
    // The counter gives each image of a test its own file.
    const std::filesystem::path png = folder_ / ("text-" + std::to_string(++images_) + ".png");
    auto image = fakes::render_text_image(png, width, height, point_size, lines);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
    // caller then goes on with an empty image.
    EXPECT_TRUE(image.has_value()) << "ImageMagick could not draw the fixture";
    return image.value_or(CapturedImage{});
  }

  // A screen full of text: enough words that the engine is still recognising when a deadline or stop comes.
  CapturedImage full_screen_of_text() {
    std::vector<std::string> lines;
    for (int i = 0; i < 28; ++i) lines.push_back(kSentences[i % kSentences.size()] + " " + kSentences[(i + 1) % 3]);
    return render(1200, 760, 14, lines);
  }

  const testing::TempDir temp_;
  // Refers into temp_, which must therefore be declared first.
  const std::filesystem::path& folder_ = temp_.path();
  int images_ = 0;
  // LC_ALL outranks the other locale variables, and the C locale names no language, so the reads
  // use English whatever the machine is set to.
  fakes::ScopedEnv locale_{"LC_ALL", "C.UTF-8"};
};

TEST_F(Recognition, ReadsLargeTextLineByLine) {
  const CapturedImage image = render(1400, 360, 40, kSentences);
  const auto read = ocr::recognize_text(image);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_GE(share_of_words_read(kSentences, read->text), 0.9) << read->text;
  EXPECT_EQ(read->line_count, kSentences.size()) << read->text;
  EXPECT_FALSE(read->text.ends_with('\n'));
  // Lines come in the engine's (reading) order.
  EXPECT_LT(read->text.find("fox"), read->text.find("wizards")) << read->text;
  EXPECT_LT(read->text.find("wizards"), read->text.find("Thursday")) << read->text;
}

TEST_F(Recognition, ReadsLightTextOnADarkPageAsWellAsDarkTextOnALightOne) {
  // A dark theme: the same page with every colour turned over, and one only partly dark.
  CapturedImage dark = render(1400, 360, 40, kSentences);
  // The fourth byte of a pixel is its alpha and stays as it is; the colour bytes are mirrored, so
  // white 255 becomes black 0.
  for (std::size_t i = 0; i < dark.pixels.size(); ++i)
    if (i % 4 != 3) dark.pixels[i] = static_cast<std::uint8_t>(255 - dark.pixels[i]);
  CapturedImage half_dark = render(1400, 360, 40, kSentences);
  // Four bytes for each of 1400 pixels in 102 rows, 571,200 bytes. The page then has light text
  // above dark text, which one choice for the whole image would not suit.
  const std::size_t top_rows = std::size_t{4} * half_dark.width * 102;  // the first line on black
  for (std::size_t i = 0; i < top_rows; ++i)
    if (i % 4 != 3) half_dark.pixels[i] = static_cast<std::uint8_t>(255 - half_dark.pixels[i]);
  for (const CapturedImage* image : {&dark, &half_dark}) {
    const auto read = ocr::recognize_text(*image);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_GE(share_of_words_read(kSentences, read->text), 0.9) << read->text;
    EXPECT_EQ(read->line_count, kSentences.size()) << read->text;
  }
}

TEST_F(Recognition, ReadsOnSeveralThreadsAtOnce) {
  const CapturedImage image = render(1400, 360, 40, kSentences);
  // Both reads share one image by reference; it is declared before the futures and so outlives
  // them.
  auto first = std::async(std::launch::async, [&] { return ocr::recognize_text(image); });
  auto second = std::async(std::launch::async, [&] { return ocr::recognize_text(image); });
  // Limits how long a hang goes unreported. A future from std::async still waits for its thread
  // when it is destroyed, so a failure here does not abandon the read.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const auto& read : {first.get(), second.get()}) {
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_GE(share_of_words_read(kSentences, read->text), 0.9) << read->text;
  }
}

TEST_F(Recognition, AScreenReadOfASmallWindowFindsItsTextAndNames) {
  fakes::FakeCaptureKit kit;
  const std::vector<std::string> lines{"Quarterly report draft", "Revenue grew in every region"};
  kit.windows = {{.handle = 7, .app_name = "Writer", .title = "report.odt", .image = render(900, 200, 20, lines)}};
  const auto read = screen::read_target(kit, capture::Named{"writer"}, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // With 8 expected words, 0.9 means all of them: 7 of 8 is only 0.88.
  EXPECT_GE(share_of_words_read(lines, read->text), 0.9) << read->text;
  EXPECT_EQ(read->line_count, 2u);
  // The target repeats the pattern as given, in lower case, while the names below come from the
  // window.
  EXPECT_EQ(read->target, "window matching writer");
  EXPECT_EQ(read->app_name, "Writer");
  EXPECT_EQ(read->window_title, "report.odt");
}

TEST_F(Recognition, ATinyDeadlineStopsALargeReadAsTimedOut) {
  const CapturedImage image = full_screen_of_text();
  const auto read = ocr::recognize_text(image, {.timeout = std::chrono::milliseconds(1)});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(read.error().message(), "Desktop integration failed: reading the screen timed out");
}

TEST_F(Recognition, AStopRequestDuringALargeReadEndsItAsCancelled) {
  const CapturedImage image = full_screen_of_text();
  std::stop_source stop;
  // Runs on another thread because recognize_text blocks, and this thread has to make the stop
  // request meanwhile.
  auto read = std::async(std::launch::async, [&] { return ocr::recognize_text(image, {.stop = stop.get_token()}); });
  // Gives the read time to get under way, so the stop arrives during the work. The page must be
  // large enough to keep the engine busy for longer than this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto result = read.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
}

TEST_F(Recognition, MissingOrDamagedLanguageDataFailsWithTheLanguagePackMessage) {
  // Points the engine's data folder at an empty directory, and German as the locale shows which
  // language the message picks for its advice.
  const fakes::ScopedEnv tessdata("TESSDATA_PREFIX", folder_.string());
  const fakes::ScopedEnv german("LC_ALL", "de_DE.UTF-8");
  // Two white pixels of 4 bytes. The image must not be empty, since an empty one gives no text
  // without needing any language data.
  const CapturedImage page{2, 1, std::vector<std::uint8_t>(8, 255)};
  const auto missing = ocr::recognize_text(page);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(missing.error().message(),
            "Desktop integration failed: no OCR language pack is available (no trained data for eng in " +
                folder_.string() +
                "). Install one with your package manager, for example the package tesseract-ocr-deu.");

  // Now the file exists, so eng is chosen and the failure comes at loading. The advice changes
  // with it: it names the eng package to install again, not the German one.
  std::ofstream(folder_ / "eng.traineddata") << "not trained data";
  const auto damaged = ocr::recognize_text(page);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(),
            "Desktop integration failed: no OCR language pack is available (the eng data in " + folder_.string() +
                " could not be loaded). Install it again with your package manager: the package tesseract-ocr-eng.");
}

TEST_F(Recognition, RunsTheEngineOnTheCallingThreadAlone) {
  // Without a limit the engine's OpenMP runtime would start worker threads, which then stay.
  ASSERT_EQ(::getenv("OMP_THREAD_LIMIT"), nullptr) << "the test must run without the environment's limit";
  const CapturedImage image = render(1400, 360, 40, kSentences);
  // Counted after the image is drawn, so that only what the read itself leaves behind can change
  // the number.
  const std::size_t before = thread_count();
  ASSERT_TRUE(ocr::recognize_text(image).has_value());
  EXPECT_EQ(thread_count(), before);
}

TEST_F(Recognition, ImagesWithoutTextOrWithAWrongSizeNeverCrash) {
  struct Case {
    const char* name;
    CapturedImage image;
    std::optional<std::string> error;  // the message, when the read fails
  };
  // The two failing rows differ in kind: 4x4 pixels need 4 * 4 * 4 = 64 bytes and get 10, whereas
  // 70,000 * 1 * 4 = 280,000 bytes is the right amount and only the width is refused.
  const Case cases[] = {
      {"no width", CapturedImage{0, 40, {}}, std::nullopt},
      {"no height", CapturedImage{40, 0, {}}, std::nullopt},
      {"one pixel", CapturedImage{1, 1, {0, 0, 0, 255}}, std::nullopt},
      {"a blank page", CapturedImage{300, 120, std::vector<std::uint8_t>(300 * 120 * 4, 255)}, std::nullopt},
      {"fewer bytes than the size needs", CapturedImage{4, 4, std::vector<std::uint8_t>(10, 0)},
       "Desktop integration failed: could not prepare the image: it holds 10 bytes where 4x4 pixels need 64"},
      {"a size no engine takes", CapturedImage{70'000, 1, std::vector<std::uint8_t>(280'000, 0)},
       "Desktop integration failed: could not build an image for OCR: 70000x1 pixels is too large"},
  };
  for (const Case& c : cases) {
    // Even with a scale of 2, the messages give the size of the image as it was passed in.
    const auto read = ocr::recognize_text(c.image, {.scale = 2});
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      // Reading nothing is a success that equals a default result, not an error.
      EXPECT_EQ(*read, ocr::RecognizedText{}) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavik::vision
