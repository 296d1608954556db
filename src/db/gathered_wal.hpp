#pragma once

#include "core/result.hpp"

namespace tavik::db {

// The name, for `sqlite3_open_v2`, of a file layer over SQLite's default one that makes the write-ahead log's
// appends cheap. SQLite writes every log frame as two small writes (its header, then the page), so a transaction
// touching a hundred pages costs two hundred system calls. This layer gathers consecutive writes to the log in
// memory and writes them together (a few calls of up to 124 KiB, the most the default layer writes at once),
// before anything could read them:
// - when the frame that commits a transaction has been written, so that a failure is the failure of that
//   write and the transaction fails as it would without the layer;
// - before a read, sync, truncation, size query, file control or close of the log, and before a write that
//   does not continue the gathered run;
// - past a bound on the gathered bytes (1 MiB);
// - before the database file's shared-memory barrier and lock calls, through which SQLite publishes a commit
//   to other connections, so no connection ever sees a frame that is not in the file.
// Registered on first use; every connection `Db::open` makes uses it unless told otherwise. `make bench`
// (bench/db) weighs it against SQLite's default layer with the same settings: BM_DeleteSession and BM_TurnWrites
// run with both, argument 0 this layer and 1 the default one.
// The log is copied back into the database file after commits on the writing connection, as SQLite's automatic
// checkpoint does, and started over once a steady stream of reads has let it grow to four times its usual size
// (db.cpp), which keeps it near its usual size whatever the rate of commits.
Result<const char*> gathered_wal_vfs();

}  // namespace tavik::db
