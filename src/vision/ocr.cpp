#include "vision/ocr.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "vision/engine_library.hpp"
#include "vision/engine_threads.hpp"

namespace tavik::vision::ocr {
namespace {

using Clock = std::chrono::steady_clock;

// ISO 639-1 codes of locales and the trained data that reads each language. Codes of three letters in a
// locale ("fil_PH") are trained-data names already.
constexpr std::pair<std::string_view, std::string_view> kLanguageData[] = {
    {"af", "afr"}, {"am", "amh"},     {"ar", "ara"}, {"as", "asm"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
    {"bn", "ben"}, {"bo", "bod"},     {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"}, {"co", "cos"}, {"cs", "ces"},
    {"cy", "cym"}, {"da", "dan"},     {"de", "deu"}, {"dv", "div"}, {"dz", "dzo"}, {"el", "ell"}, {"en", "eng"},
    {"eo", "epo"}, {"es", "spa"},     {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fo", "fao"},
    {"fr", "fra"}, {"fy", "fry"},     {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gu", "guj"}, {"he", "heb"},
    {"hi", "hin"}, {"hr", "hrv"},     {"ht", "hat"}, {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"}, {"in", "ind"},
    {"is", "isl"}, {"it", "ita"},     {"iu", "iku"}, {"iw", "heb"}, {"ja", "jpn"}, {"jv", "jav"}, {"ka", "kat"},
    {"kk", "kaz"}, {"km", "khm"},     {"kn", "kan"}, {"ko", "kor"}, {"ky", "kir"}, {"la", "lat"}, {"lb", "ltz"},
    {"lo", "lao"}, {"lt", "lit"},     {"lv", "lav"}, {"mi", "mri"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"},
    {"mr", "mar"}, {"ms", "msa"},     {"mt", "mlt"}, {"my", "mya"}, {"nb", "nor"}, {"ne", "nep"}, {"nl", "nld"},
    {"nn", "nor"}, {"no", "nor"},     {"oc", "oci"}, {"or", "ori"}, {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"},
    {"pt", "por"}, {"qu", "que"},     {"ro", "ron"}, {"ru", "rus"}, {"sa", "san"}, {"sd", "snd"}, {"si", "sin"},
    {"sk", "slk"}, {"sl", "slv"},     {"sq", "sqi"}, {"sr", "srp"}, {"su", "sun"}, {"sv", "swe"}, {"sw", "swa"},
    {"ta", "tam"}, {"te", "tel"},     {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"to", "ton"}, {"tr", "tur"},
    {"tt", "tat"}, {"ug", "uig"},     {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"}, {"yi", "yid"},
    {"yo", "yor"}, {"zh", "chi_sim"},
};

bool is_ascii_lower_word(std::string_view word) {
  return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// "zh_TW.UTF-8@latin" -> "chi_tra"; nothing for the C locale or a name that is not a locale.
std::optional<std::string> trained_data_for_locale(std::string_view locale) {
  const std::size_t cut = locale.find_first_of(".@");
  const std::string_view modifier =
      locale.find('@') == std::string_view::npos ? "" : locale.substr(locale.find('@') + 1);
  const std::string_view name = locale.substr(0, cut);
  const std::size_t underscore = name.find_first_of("_-");
  const std::string code = ascii_lower(name.substr(0, underscore));
  const std::string territory = underscore == std::string_view::npos ? "" : ascii_lower(name.substr(underscore + 1));
  if (!is_ascii_lower_word(code)) return std::nullopt;
  if (code == "zh" && (territory == "tw" || territory == "hk" || territory == "mo")) return "chi_tra";
  if (code == "sr" && modifier == "latin") return "srp_latn";
  if (code.size() == 3) return code;
  for (const auto& [iso, data] : kLanguageData)
    if (iso == code) return std::string(data);
  return std::nullopt;
}

bool is_c_locale(std::string_view locale) {
  return locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.");
}

std::string package_for(std::string_view trained_data) {
  std::string name = "tesseract-ocr-" + std::string(trained_data);
  std::ranges::replace(name, '_', '-');
  return name;
}

using engine_library::Functions;

struct PixDeleter {
  const Functions* engine;
  void operator()(Pix* pix) const { engine->pix_destroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The engine ends its own state on every path out of a read.
struct EngineDeleter {
  const Functions* engine;
  void operator()(TessBaseAPI* api) const {
    engine->end(api);
    engine->destroy(api);
  }
};
using EnginePtr = std::unique_ptr<TessBaseAPI, EngineDeleter>;

struct IteratorDeleter {
  const Functions* engine;
  void operator()(TessResultIterator* iterator) const { engine->delete_iterator(iterator); }
};

struct TextDeleter {
  const Functions* engine;
  void operator()(char* text) const { engine->delete_text(text); }
};

struct MonitorDeleter {
  const Functions* engine;
  void operator()(ETEXT_DESC* monitor) const { engine->delete_monitor(monitor); }
};

// What the engine's monitor asks between words: give up at the deadline or when stopped.
struct Watch {
  Clock::time_point deadline;
  std::stop_token stop;
};

bool should_stop(void* data, int) {
  const auto& watch = *static_cast<const Watch*>(data);
  return watch.stop.stop_requested() || Clock::now() >= watch.deadline;
}

// The engine reads grey levels: its line recogniser works on grey and its page layout on a threshold of it. A
// grey image made here once spares the engine its own conversion and its colour thresholding (one threshold
// per channel). The weights are leptonica's, which the engine would use.
std::uint8_t luminance(const std::uint8_t* pixel) {
  return static_cast<std::uint8_t>((3u * pixel[0] + 5u * pixel[1] + 2u * pixel[2] + 5u) / 10u);
}

// A page that is mostly dark (a dark theme, a terminal) is turned into dark text on light once: the engine
// reads light-on-dark lines only on a second try, after a poor first one, so a dark page would cost two
// readings of every line. Lines of the other polarity on the page still get the engine's second try.
Result<PixPtr> to_pix(const Functions& engine, const platform::CapturedImage& image, std::uint32_t scale) {
  const auto width = static_cast<l_int32>(image.width);
  const auto height = static_cast<l_int32>(image.height);
  PixPtr pix(engine.pix_create(width, height, 8), PixDeleter{&engine});
  if (!pix) return fail(TavikError::platform("could not build an image for OCR: the image is too large"));
  l_uint32* const data = engine.pix_get_data(pix.get());
  const l_int32 words_per_line = engine.pix_get_wpl(pix.get());
  const std::uint8_t* source = image.pixels.data();
  std::uint64_t dark = 0;
  // Alpha carries nothing on an X11 screen (depth 24), so only red, green and blue count.
  for (l_int32 y = 0; y < height; ++y) {
    l_uint32* row = data + static_cast<std::ptrdiff_t>(y) * words_per_line;
    for (l_int32 x = 0; x < width; ++x, source += 4) {
      const std::uint8_t grey = luminance(source);
      dark += grey < 128 ? 1 : 0;
      SET_DATA_BYTE(row, x, grey);
    }
  }
  if (2 * dark > std::uint64_t{image.width} * image.height) engine.pix_invert(pix.get(), pix.get());
  if (scale <= 1) return pix;
  const auto factor = static_cast<l_float32>(scale);
  PixPtr scaled(engine.pix_scale(pix.get(), factor, factor), PixDeleter{&engine});
  if (!scaled) return fail(TavikError::platform("could not build an image for OCR: the image is too large to enlarge"));
  return scaled;
}

Result<EnginePtr> start_engine(const Functions& engine, const std::filesystem::path& tessdata,
                               const std::string& language) {
  // The engine's diagnostics ("Detected N diacritics", pitch guesses) go to this file, not to our stderr.
  // It is one setting for the whole library, so it is written once, never while another read runs.
  static std::once_flag quiet;
  std::call_once(quiet, [&] {
    const EnginePtr probe(engine.create(), EngineDeleter{&engine});
    if (probe) engine.set_variable(probe.get(), "debug_file", "/dev/null");
  });
  EnginePtr api(engine.create(), EngineDeleter{&engine});
  if (!api) return fail(TavikError::platform("could not start the text engine"));
  if (engine.init(api.get(), tessdata.c_str(), language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
    return fail(TavikError::platform(
        fmt::format("no OCR language pack is available (the {} data in {} could not be loaded). Install it "
                    "again with your package manager: the package {}.",
                    language, tessdata.string(), package_for(language))));
  engine.set_page_seg_mode(api.get(), tesseract::PSM_AUTO);
  return api;
}

// Each line as the engine gives it, without the engine's own line break; blank lines are left out.
RecognizedText collect_lines(const Functions& engine, TessBaseAPI* api) {
  RecognizedText result;
  const std::unique_ptr<TessResultIterator, IteratorDeleter> lines(engine.get_iterator(api), IteratorDeleter{&engine});
  if (!lines) return result;
  do {
    const std::unique_ptr<char, TextDeleter> line(engine.iterator_text(lines.get(), tesseract::RIL_TEXTLINE),
                                                  TextDeleter{&engine});
    if (!line) continue;
    std::string_view text(line.get());
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text::is_blank(text)) continue;
    result.text += text;
    result.text += '\n';
    ++result.line_count;
  } while (engine.iterator_next(lines.get(), tesseract::RIL_TEXTLINE) != 0);
  const std::string_view trimmed = text::trim_white_space(result.text);
  result.text.resize(static_cast<std::size_t>(trimmed.data() + trimmed.size() - result.text.data()));
  return result;
}

}  // namespace

LocaleEnvironment current_locale_environment() {
  const auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  return {read("LC_ALL"), read("LC_MESSAGES"), read("LANG"), read("LANGUAGE")};
}

std::vector<std::string> preferred_languages(const LocaleEnvironment& environment) {
  std::string_view locale = environment.lc_all;
  if (locale.empty()) locale = environment.lc_messages;
  if (locale.empty()) locale = environment.lang;

  std::vector<std::string> languages;
  const auto add = [&](std::string_view name) {
    std::optional<std::string> data = trained_data_for_locale(name);
    if (data && std::ranges::find(languages, *data) == languages.end()) languages.push_back(std::move(*data));
  };
  if (is_c_locale(locale)) return languages;
  std::string_view list = environment.language;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    add(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  add(locale);
  return languages;
}

std::filesystem::path tessdata_directory() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return std::filesystem::path(kDefaultTessdataDirectory);
}

Result<std::string> choose_language(const std::vector<std::string>& preferred, const std::filesystem::path& tessdata) {
  const auto installed = [&](std::string_view language) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(tessdata / (std::string(language) + ".traineddata"), ignored);
  };
  for (const std::string& language : preferred)
    if (installed(language)) return language;
  if (installed(kFallbackLanguage)) return std::string(kFallbackLanguage);
  const std::string_view wanted = preferred.empty() ? kFallbackLanguage : std::string_view(preferred.front());
  return fail(TavikError::platform(
      fmt::format("no OCR language pack is available (no trained data for {} in {}). Install one with your "
                  "package manager, for example the package {}.",
                  kFallbackLanguage, tessdata.string(), package_for(wanted))));
}

Result<RecognizedText> recognize_text(const platform::CapturedImage& image, const RecognizeOptions& options) {
  if (image.width == 0 || image.height == 0) return RecognizedText{};
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  if (image.pixels.size() != expected)
    return fail(
        TavikError::platform(fmt::format("could not prepare the image: it holds {} bytes where {}x{} pixels need {}",
                                         image.pixels.size(), image.width, image.height, expected)));
  constexpr std::uint32_t kMaxSide = 32'767;  // the engine keeps coordinates in 16 bits
  if (image.width > kMaxSide / std::max(options.scale, 1u) || image.height > kMaxSide / std::max(options.scale, 1u))
    return fail(TavikError::platform(
        fmt::format("could not build an image for OCR: {}x{} pixels is too large", image.width, image.height)));

  const std::filesystem::path tessdata = tessdata_directory();
  const std::string language = TAVIK_TRY(choose_language(preferred_languages(current_locale_environment()), tessdata));
  const Functions& engine = *TAVIK_TRY(engine_library::functions());
  const PixPtr pix = TAVIK_TRY(to_pix(engine, image, options.scale));
  if (options.stop.stop_requested()) return fail(TavikError::cancelled());

  // One engine thread per read: a busy machine cannot stretch a read past its deadline.
  engine_threads::confine_to_calling_thread();
  const EnginePtr api = TAVIK_TRY(start_engine(engine, tessdata, language));
  engine.set_image(api.get(), pix.get());
  engine.set_source_resolution(api.get(), static_cast<int>(96 * std::max(options.scale, 1u)));

  Watch watch{Clock::now() + options.timeout, options.stop};
  const std::unique_ptr<ETEXT_DESC, MonitorDeleter> monitor(engine.create_monitor(), MonitorDeleter{&engine});
  if (!monitor) return fail(TavikError::platform("could not start the text engine"));
  engine.set_cancel_function(monitor.get(), &should_stop);
  engine.set_cancel_data(monitor.get(), &watch);
  if (engine.recognize(api.get(), monitor.get()) != 0) {
    if (options.stop.stop_requested()) return fail(TavikError::cancelled());
    if (Clock::now() >= watch.deadline) return fail(TavikError::platform("reading the screen timed out"));
    return fail(TavikError::platform("could not read the screen: the text engine failed on this image"));
  }
  return collect_lines(engine, api.get());
}

}  // namespace tavik::vision::ocr
