/*
 * Closes an SQLite connection when its owning pointer goes away.
 */
#pragma once

#include <memory>

#include <sqlite3.h>

namespace tavik::db::detail {

struct CloseConnection {
  // With statements still unfinalized, v2 defers the close.
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};

using ConnectionHandle = std::unique_ptr<sqlite3, CloseConnection>;

}  // namespace tavik::db::detail
