/*
 * Checks how the OCR language is chosen, in two stages. The first turns locale variables into an
 * ordered list of language names, and the second takes that list and a data folder and picks a
 * language whose file is there. The locale is passed in as a plain struct and the folder is a
 * temporary one, so neither the machine's settings nor its installed packs affect the outcome.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/test_env.hpp"
#include "vision/ocr.hpp"

namespace tavik::vision::ocr {
namespace {

TEST(PreferredLanguages, FollowsTheLocaleVariablesInTheCLibrarysOrder) {
  struct Case {
    const char* name;
    LocaleEnvironment environment;
    std::vector<std::string> languages;
  };
  // In the row with pt_BR:it and de_DE, LANGUAGE gives por and ita, and the locale's own deu
  // follows as the last choice. With en_US:en and en_GB the same steps give eng three times, of
  // which one stays.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone", {.lang = "de_DE.UTF-8"}, {"deu"}},
      {"LC_MESSAGES before LANG", {.lc_messages = "fr_FR.UTF-8", .lang = "de_DE.UTF-8"}, {"fra"}},
      {"LC_ALL before both", {.lc_all = "es_ES", .lc_messages = "fr_FR", .lang = "de_DE"}, {"spa"}},
      {"LANGUAGE's list comes first", {.lang = "de_DE.UTF-8", .language = "pt_BR:it"}, {"por", "ita", "deu"}},
      {"LANGUAGE is ignored under the C locale", {.lang = "C.UTF-8", .language = "fr"}, {}},
      {"LANGUAGE is ignored with no locale set", {.language = "fr"}, {}},
      {"POSIX is the C locale", {.lc_all = "POSIX", .lang = "de_DE"}, {}},
      {"a repeated language is named once", {.lang = "en_GB.UTF-8", .language = "en_US:en"}, {"eng"}},
      {"traditional Chinese by territory", {.lang = "zh_TW.UTF-8"}, {"chi_tra"}},
      {"simplified Chinese otherwise", {.lang = "zh_CN.UTF-8"}, {"chi_sim"}},
      {"Serbian in Latin script", {.lang = "sr_RS@latin"}, {"srp_latn"}},
      {"a three-letter code is a name already", {.lang = "fil_PH.UTF-8"}, {"fil"}},
      {"unknown codes and garbage are skipped", {.lang = "xx_YY", .language = "../etc:Z9:ja_JP"}, {"jpn"}},
  };
  for (const Case& c : cases) EXPECT_EQ(preferred_languages(c.environment), c.languages) << c.name;
}

class ChooseLanguage : public ::testing::Test {
 protected:
  // The content is no usable language data, so these tests show that the choice rests on the file
  // being there and not on loading it.
  void install(const std::string& language) { std::ofstream(folder_ / (language + ".traineddata")) << "data"; }

  const testing::TempDir temp_;
  // Refers into temp_, so it must be declared after it.
  const std::filesystem::path& folder_ = temp_.path();
};

TEST_F(ChooseLanguage, TakesTheFirstInstalledPreferenceThenEnglish) {
  install("eng");
  install("fra");
  EXPECT_EQ(choose_language({"deu", "fra"}, folder_), "fra");
  // English is the fallback even though the caller did not list it.
  EXPECT_EQ(choose_language({"deu"}, folder_), "eng");
  EXPECT_EQ(choose_language({}, folder_), "eng");
}

TEST_F(ChooseLanguage, WithoutEnglishOrAPreferenceNamesThePackageOfTheUsersLanguage) {
  // A folder that holds some trained data still counts as having no pack when neither a preference
  // nor eng is among it.
  install("osd");
  const auto german = choose_language({"deu", "chi_sim"}, folder_);
  ASSERT_FALSE(german.has_value());
  EXPECT_EQ(german.error().kind(), ErrorKind::Platform);
  // The message names two languages: eng as the file looked for last, and deu, the first
  // preference, as the package to install.
  EXPECT_EQ(german.error().message(),
            "Desktop integration failed: no OCR language pack is available (no trained data for eng in " +
                folder_.string() +
                "). Install one with your package manager, for example the package tesseract-ocr-deu.");

  // A folder that does not exist gives the same kind of answer as an empty one. The package name
  // takes hyphens where the language name has underscores.
  const auto chinese = choose_language({"chi_sim"}, folder_ / "missing");
  ASSERT_FALSE(chinese.has_value());
  EXPECT_NE(chinese.error().message().find("the package tesseract-ocr-chi-sim."), std::string::npos);
  const auto none = choose_language({}, folder_);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("the package tesseract-ocr-eng."), std::string::npos);
}

}  // namespace
}  // namespace tavik::vision::ocr
