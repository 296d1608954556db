#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "db/db.hpp"
#include "db/settings_row.hpp"
#include "support/app_session.hpp"

namespace tavik::test {

// Stores the settings document in the database the program under test opens, as an earlier run would have.
inline ::testing::AssertionResult store_program_settings(const Settings& settings) {
  auto db = db::Db::open(program_data() / db::database_file_name);
  if (!db) return ::testing::AssertionFailure() << "could not open the program's database: " << db.error().message();
  if (auto saved = db::save_settings(**db, settings); !saved) {
    return ::testing::AssertionFailure() << "could not store the settings: " << saved.error().message();
  }
  return ::testing::AssertionSuccess();
}

// The offline provider, answering with `token_delay_ms` between pieces: what the application tests ask.
inline Settings offline_settings(std::uint64_t token_delay_ms = MockSettings{}.token_delay_ms) {
  Settings settings;
  settings.providers.active = ProviderId::Mock;
  settings.providers.mock.token_delay_ms = token_delay_ms;
  return settings;
}

}  // namespace tavik::test
