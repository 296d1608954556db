#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/capture_kit.hpp"

// Text recognition of captured pixels with Tesseract. Every read creates, uses and ends its own engine, so
// reads may run on several threads at once; nothing is shared between them.
namespace tavik::vision::ocr {

// How long one recognition may take before it is given up.
inline constexpr std::chrono::milliseconds kOcrTimeout{10'000};
// The language read when none of the user's languages has trained data installed.
inline constexpr std::string_view kFallbackLanguage = "eng";
// Where Debian's tesseract-ocr-* packages put their trained data.
inline constexpr std::string_view kDefaultTessdataDirectory = "/usr/share/tesseract-ocr/5/tessdata";

struct RecognizedText {
  std::string text;              // the engine's non-blank lines in its order, each ended by "\n" but the last
  std::uint64_t line_count = 0;  // the non-blank lines the engine gave
  friend bool operator==(const RecognizedText&, const RecognizedText&) = default;
};

struct RecognizeOptions {
  std::chrono::milliseconds timeout = kOcrTimeout;
  // Small text reads far better enlarged: 2 doubles both sides before recognition.
  std::uint32_t scale = 1;
  // A stop request ends the recognition at the engine's next word, as cancelled.
  std::stop_token stop;
};

// The user's locale variables, as the C library reads them for messages.
struct LocaleEnvironment {
  std::string lc_all;
  std::string lc_messages;
  std::string lang;
  std::string language;  // GNU's colon-separated list of preferred languages
};

LocaleEnvironment current_locale_environment();

// The trained-data names (Tesseract's ISO 639-2 codes, "chi_sim") of the languages the locale asks for, most
// preferred first: LANGUAGE's list (ignored under the C locale, as gettext does), then the locale that
// LC_ALL, LC_MESSAGES or LANG names, the first one set deciding. No language gives an empty list.
std::vector<std::string> preferred_languages(const LocaleEnvironment& environment);

// TESSDATA_PREFIX when set (it names the tessdata folder itself), else Debian's folder.
std::filesystem::path tessdata_directory();

// The first preferred language with trained data in `tessdata`, else kFallbackLanguage when that has
// data; otherwise a platform error that names the Debian package to install.
Result<std::string> choose_language(const std::vector<std::string>& preferred, const std::filesystem::path& tessdata);

// The text of the image in the language the user's locale chooses. An image without pixels reads as no
// text without starting an engine. Fails with kind platform (language data missing, an image whose bytes
// do not match its size, the engine failing, the timeout) or cancelled when `options.stop` is requested.
Result<RecognizedText> recognize_text(const platform::CapturedImage& image, const RecognizeOptions& options = {});

}  // namespace tavik::vision::ocr
