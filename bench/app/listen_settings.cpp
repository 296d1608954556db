// Stores the settings of the listening bench in the program's database before the program starts, as an
// earlier run would have: both sources on, the OpenAI-compatible provider at the given base URL.
//   listen_settings <database file> <base URL>
#include <cstdio>
#include <filesystem>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: listen_settings <database file> <base URL>\n");
    return 2;
  }
  const std::filesystem::path database = argv[1];
  std::error_code ignored;
  std::filesystem::create_directories(database.parent_path(), ignored);
  auto db = tavik::db::Db::open(database);
  if (!db) {
    std::fprintf(stderr, "listen_settings: %s\n", db.error().message().c_str());
    return 1;
  }
  tavik::Settings settings;
  settings.providers.active = tavik::ProviderId::OpenAiCompatible;
  settings.providers.openai_compatible.base_url = argv[2];
  settings.privacy.system_audio_enabled = true;
  settings.privacy.microphone_enabled = true;
  if (auto saved = tavik::db::save_settings(**db, settings); !saved) {
    std::fprintf(stderr, "listen_settings: %s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}
