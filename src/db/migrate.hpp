#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "db/db.hpp"

namespace tavik::db {

struct Migration {
  std::uint32_t version;
  std::string_view name;
  std::string_view sql;  // a batch of statements, run inside the migration's transaction
};

// The known migrations in order; the last one's version is the newest schema this build understands.
std::span<const Migration> migrations();

// The schema version of the open file: the low 32 bits of `user_version`, read as unsigned.
Result<std::uint32_t> schema_version(Connection& connection);

// Fails without touching anything when the file's schema is newer than the last of `list`.
Result<void> refuse_newer_schema(Connection& connection, std::span<const Migration> list = migrations());

// Applies, each in its own transaction, every migration of `list` newer than the file's version. A failed
// migration is rolled back, so the file stays at the version before it, and nothing after it runs.
Result<void> migrate(Connection& connection, std::span<const Migration> list = migrations());

}  // namespace tavik::db
