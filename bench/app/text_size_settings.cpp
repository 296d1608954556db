// Stores the settings the text-size bench (text_size_bench.sh) starts the program with, as an earlier run
// would have: the OpenAI-compatible provider at the given base URL and the overlay's text size.
//   text_size_settings <database file> <base URL> <text size, 1 = 100 %>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::atof(argv[3]) <= 0) {
    std::fprintf(stderr, "usage: text_size_settings <database file> <base URL> <text size>\n");
    return 2;
  }
  const std::filesystem::path database = argv[1];
  std::error_code ignored;
  std::filesystem::create_directories(database.parent_path(), ignored);
  auto db = tavik::db::Db::open(database);
  if (!db) {
    std::fprintf(stderr, "text_size_settings: %s\n", db.error().message().c_str());
    return 1;
  }
  tavik::Settings settings;
  settings.providers.active = tavik::ProviderId::OpenAiCompatible;
  settings.providers.openai_compatible.base_url = argv[2];
  settings.appearance.font_scale = static_cast<float>(std::atof(argv[3]));
  if (auto saved = tavik::db::save_settings(**db, settings); !saved) {
    std::fprintf(stderr, "text_size_settings: %s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}
