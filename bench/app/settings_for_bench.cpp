// Stores the settings an application bench starts the program with, as an earlier run would have: the
// OpenAI-compatible provider at the given base URL, and what the bench asks for besides.
//   settings_for_bench <database file> <base URL> [--both-sources] [--text-size <1 = 100 %>]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: settings_for_bench <database file> <base URL> [--both-sources] [--text-size <scale>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  tavik::Settings settings;
  settings.providers.active = tavik::ProviderId::OpenAiCompatible;
  settings.providers.openai_compatible.base_url = argv[2];
  for (int at = 3; at < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--both-sources") {
      settings.privacy.system_audio_enabled = true;
      settings.privacy.microphone_enabled = true;
    } else if (option == "--text-size" && at + 1 < argc && std::atof(argv[at + 1]) > 0) {
      settings.appearance.font_scale = static_cast<float>(std::atof(argv[++at]));
    } else {
      return usage();
    }
  }
  const std::filesystem::path database = argv[1];
  std::error_code ignored;
  std::filesystem::create_directories(database.parent_path(), ignored);
  auto db = tavik::db::Db::open(database);
  if (!db) {
    std::fprintf(stderr, "settings_for_bench: %s\n", db.error().message().c_str());
    return 1;
  }
  if (auto saved = tavik::db::save_settings(**db, settings); !saved) {
    std::fprintf(stderr, "settings_for_bench: %s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}
