#include "db/gathered_wal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace tavik::db {
namespace {

constexpr const char* layer_name = "tavik-gathered-wal";
// Enough for a transaction of a few hundred pages in one write; larger ones go out in runs of this size.
constexpr std::size_t gather_limit = std::size_t{1} << 20;
// The default layer writes at most this much in one call (it masks the size with 0x1ffff).
constexpr std::size_t largest_write = 0x1ffff - 0xfff;
// A log frame starts with a header of this size; bytes 4-7 hold the database size in pages after a commit,
// zero in every frame but a transaction's last.
constexpr int frame_header_size = 24;

// The bytes gathered for one log file, not yet in the file.
struct Gathered {
  std::vector<unsigned char> bytes;
  sqlite3_int64 start = 0;
  // The header of a commit frame is gathered: its page follows, and with it the transaction is complete.
  bool commit_frame_begun = false;
  // A write that failed where SQLite could not be told: the log then refuses all further use.
  int lost = SQLITE_OK;
};

struct File {
  sqlite3_file base;  // first: SQLite's pointer to it is a pointer to the whole
  sqlite3_file* real = nullptr;
  File* log = nullptr;       // on a database file: its open write-ahead log
  File* database = nullptr;  // on a log: the database file it belongs to
  Gathered gathered;         // used on a log only
};

// The default layer's file lives in the same allocation, after ours.
constexpr std::size_t real_offset = (sizeof(File) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

sqlite3_vfs layer{};

sqlite3_vfs* base_layer() { return static_cast<sqlite3_vfs*>(layer.pAppData); }
File& file_of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return file_of(file).real; }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real_of(file)->pMethods; }

int write_gathered(File& log) {
  Gathered& gathered = log.gathered;
  int code = SQLITE_OK;
  for (std::size_t done = 0; done < gathered.bytes.size() && code == SQLITE_OK;) {
    const std::size_t piece = std::min(gathered.bytes.size() - done, largest_write);
    code = log.real->pMethods->xWrite(log.real, gathered.bytes.data() + done, static_cast<int>(piece),
                                      gathered.start + static_cast<sqlite3_int64>(done));
    done += piece;
  }
  gathered.bytes.clear();
  gathered.commit_frame_begun = false;
  return code;
}

// For the calls that cannot report a failure. Only frames of a transaction that has not committed can be
// gathered here (a commit's frames are written with its last frame), so a failure loses nothing committed; the
// mark makes every later use of the log fail, so that transaction cannot commit either.
void write_gathered_or_mark_lost(File& log) {
  if (const int code = write_gathered(log); code != SQLITE_OK && log.gathered.lost == SQLITE_OK)
    log.gathered.lost = code;
}

// Writes out what is gathered, for a call that needs the file as SQLite expects it.
int settle(sqlite3_file* file) {
  File& log = file_of(file);
  if (log.gathered.lost != SQLITE_OK) return log.gathered.lost;
  return write_gathered(log);
}

bool is_commit_frame_header(const void* data, int amount) {
  if (amount != frame_header_size) return false;
  unsigned char database_pages[4];
  std::memcpy(database_pages, static_cast<const unsigned char*>(data) + 4, sizeof database_pages);
  return (database_pages[0] | database_pages[1] | database_pages[2] | database_pages[3]) != 0;
}

// Adds a write that continues the gathered run (or starts one), writing out the run first when it would grow
// past the bound.
int gather(File& log, const void* data, int amount, sqlite3_int64 offset) {
  Gathered& gathered = log.gathered;
  const auto size = static_cast<std::size_t>(amount);
  const sqlite3_int64 end = gathered.start + static_cast<sqlite3_int64>(gathered.bytes.size());
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!gathered.bytes.empty() && offset >= gathered.start && offset + amount <= end) {
    // A frame rewritten within the same transaction.
    std::memcpy(gathered.bytes.data() + (offset - gathered.start), bytes, size);
    return SQLITE_OK;
  }
  if (!gathered.bytes.empty() && (offset != end || gathered.bytes.size() + size > gather_limit))
    if (const int code = write_gathered(log); code != SQLITE_OK) return code;
  if (size > largest_write) return log.real->pMethods->xWrite(log.real, data, amount, offset);
  try {
    gathered.bytes.reserve(gather_limit);
  } catch (const std::bad_alloc&) {
    return log.real->pMethods->xWrite(log.real, data, amount, offset);
  }
  if (gathered.bytes.empty()) gathered.start = offset;
  gathered.bytes.insert(gathered.bytes.end(), bytes, bytes + size);  // within the reserved capacity
  return SQLITE_OK;
}

// ---- The write-ahead log's methods

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& log = file_of(file);
  if (log.gathered.lost != SQLITE_OK) return log.gathered.lost;
  if (const int code = gather(log, data, amount, offset); code != SQLITE_OK) {
    // The transaction fails with this write; what was gathered belongs to it.
    log.gathered.bytes.clear();
    log.gathered.commit_frame_begun = false;
    return code;
  }
  if (is_commit_frame_header(data, amount)) {
    log.gathered.commit_frame_begun = true;
    return SQLITE_OK;
  }
  if (log.gathered.commit_frame_begun && amount != frame_header_size) return write_gathered(log);
  return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
  File& log = file_of(file);
  const int written = settle(file);
  const int closed = real_methods(file).xClose(log.real);
  if (log.database != nullptr) log.database->log = nullptr;
  log.~File();
  return written != SQLITE_OK ? written : closed;
}

int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int code = settle(file); code != SQLITE_OK) return code;
  return real_methods(file).xRead(real_of(file), data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int code = settle(file); code != SQLITE_OK) return code;
  return real_methods(file).xTruncate(real_of(file), size);
}

int log_sync(sqlite3_file* file, int flags) {
  if (const int code = settle(file); code != SQLITE_OK) return code;
  return real_methods(file).xSync(real_of(file), flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int code = settle(file); code != SQLITE_OK) return code;
  return real_methods(file).xFileSize(real_of(file), size);
}

int log_file_control(sqlite3_file* file, int operation, void* argument) {
  if (const int code = settle(file); code != SQLITE_OK) return code;
  return real_methods(file).xFileControl(real_of(file), operation, argument);
}

// ---- Methods shared by every file: passed on to the default layer

int forward_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  return real_methods(file).xRead(real_of(file), data, amount, offset);
}
int forward_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real_methods(file).xWrite(real_of(file), data, amount, offset);
}
int forward_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_methods(file).xTruncate(real_of(file), size);
}
int forward_sync(sqlite3_file* file, int flags) { return real_methods(file).xSync(real_of(file), flags); }
int forward_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_methods(file).xFileSize(real_of(file), size);
}
int forward_lock(sqlite3_file* file, int level) { return real_methods(file).xLock(real_of(file), level); }
int forward_unlock(sqlite3_file* file, int level) { return real_methods(file).xUnlock(real_of(file), level); }
int forward_check_reserved_lock(sqlite3_file* file, int* reserved) {
  return real_methods(file).xCheckReservedLock(real_of(file), reserved);
}
int forward_file_control(sqlite3_file* file, int operation, void* argument) {
  return real_methods(file).xFileControl(real_of(file), operation, argument);
}
int forward_sector_size(sqlite3_file* file) { return real_methods(file).xSectorSize(real_of(file)); }
int forward_device_characteristics(sqlite3_file* file) {
  return real_methods(file).xDeviceCharacteristics(real_of(file));
}
int forward_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  if (real_methods(file).iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real_methods(file).xShmMap(real_of(file), region, size, extend, memory);
}
int forward_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** memory) {
  *memory = nullptr;
  if (real_methods(file).iVersion < 3) return SQLITE_OK;
  return real_methods(file).xFetch(real_of(file), offset, amount, memory);
}
int forward_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* memory) {
  if (real_methods(file).iVersion < 3) return SQLITE_OK;
  return real_methods(file).xUnfetch(real_of(file), offset, memory);
}

// ---- The database file's shared-memory calls: a commit becomes visible to others only through them

int database_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  if (File* log = file_of(file).log; log != nullptr) {
    write_gathered_or_mark_lost(*log);
    if (log->gathered.lost != SQLITE_OK && (flags & SQLITE_SHM_LOCK) != 0) return log->gathered.lost;
  }
  if (real_methods(file).iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real_methods(file).xShmLock(real_of(file), offset, count, flags);
}

void database_shm_barrier(sqlite3_file* file) {
  if (File* log = file_of(file).log; log != nullptr) write_gathered_or_mark_lost(*log);
  if (real_methods(file).iVersion >= 2) real_methods(file).xShmBarrier(real_of(file));
}

int database_shm_unmap(sqlite3_file* file, int delete_flag) {
  if (File* log = file_of(file).log; log != nullptr) write_gathered_or_mark_lost(*log);
  if (real_methods(file).iVersion < 2) return SQLITE_OK;
  return real_methods(file).xShmUnmap(real_of(file), delete_flag);
}

int database_close(sqlite3_file* file) {
  File& database = file_of(file);
  if (database.log != nullptr) {
    write_gathered_or_mark_lost(*database.log);
    database.log->database = nullptr;
  }
  const int closed = real_methods(file).xClose(database.real);
  database.~File();
  return closed;
}

constexpr sqlite3_io_methods database_methods = {
    3,
    database_close,
    forward_read,
    forward_write,
    forward_truncate,
    forward_sync,
    forward_file_size,
    forward_lock,
    forward_unlock,
    forward_check_reserved_lock,
    forward_file_control,
    forward_sector_size,
    forward_device_characteristics,
    forward_shm_map,
    database_shm_lock,
    database_shm_barrier,
    database_shm_unmap,
    forward_fetch,
    forward_unfetch,
};

// A log is a database file whose writes are gathered, with every call that needs them in the file settling them.
constexpr sqlite3_io_methods log_methods = [] {
  sqlite3_io_methods methods = database_methods;
  methods.xClose = log_close;
  methods.xRead = log_read;
  methods.xWrite = log_write;
  methods.xTruncate = log_truncate;
  methods.xSync = log_sync;
  methods.xFileSize = log_file_size;
  methods.xFileControl = log_file_control;
  return methods;
}();

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* opened = new (file) File();
  opened->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_offset);
  const int code = base_layer()->xOpen(base_layer(), name, opened->real, flags, out_flags);
  if (code != SQLITE_OK) {
    opened->~File();
    file->pMethods = nullptr;  // tells SQLite there is nothing to close
    return code;
  }
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    opened->base.pMethods = &database_methods;
    return SQLITE_OK;
  }
  opened->base.pMethods = &log_methods;
  // The log's name is part of its database's name, which leads to the database file opened through this layer.
  if (sqlite3_file* database = sqlite3_database_file_object(name);
      database != nullptr && database->pMethods == &database_methods) {
    opened->database = &file_of(database);
    opened->database->log = opened;
  }
  return SQLITE_OK;
}

sqlite3_vfs make_layer(sqlite3_vfs* base) {
  sqlite3_vfs made{};
  made.iVersion = 2;
  made.szOsFile = static_cast<int>(real_offset) + base->szOsFile;
  made.mxPathname = base->mxPathname;
  made.zName = layer_name;
  made.pAppData = base;
  made.xOpen = open_file;
  made.xDelete = [](sqlite3_vfs*, const char* name, int sync_directory) {
    return base_layer()->xDelete(base_layer(), name, sync_directory);
  };
  made.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* result) {
    return base_layer()->xAccess(base_layer(), name, flags, result);
  };
  made.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
    return base_layer()->xFullPathname(base_layer(), name, size, out);
  };
  made.xDlOpen = [](sqlite3_vfs*, const char* name) { return base_layer()->xDlOpen(base_layer(), name); };
  made.xDlError = [](sqlite3_vfs*, int size, char* message) { base_layer()->xDlError(base_layer(), size, message); };
  made.xDlSym = [](sqlite3_vfs*, void* library, const char* symbol) {
    return base_layer()->xDlSym(base_layer(), library, symbol);
  };
  made.xDlClose = [](sqlite3_vfs*, void* library) { base_layer()->xDlClose(base_layer(), library); };
  made.xRandomness = [](sqlite3_vfs*, int size, char* out) {
    return base_layer()->xRandomness(base_layer(), size, out);
  };
  made.xSleep = [](sqlite3_vfs*, int micros) { return base_layer()->xSleep(base_layer(), micros); };
  made.xCurrentTime = [](sqlite3_vfs*, double* now) { return base_layer()->xCurrentTime(base_layer(), now); };
  made.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
    return base_layer()->xGetLastError(base_layer(), size, out);
  };
  made.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* now) {
    if (base_layer()->iVersion >= 2 && base_layer()->xCurrentTimeInt64 != nullptr)
      return base_layer()->xCurrentTimeInt64(base_layer(), now);
    double days = 0;
    const int code = base_layer()->xCurrentTime(base_layer(), &days);
    *now = static_cast<sqlite3_int64>(days * 86'400'000.0);
    return code;
  };
  return made;
}

}  // namespace

Result<const char*> gathered_wal_vfs() {
  static const int registered = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return SQLITE_ERROR;
    layer = make_layer(base);
    return sqlite3_vfs_register(&layer, 0);
  }();
  if (registered != SQLITE_OK)
    return fail(TavikError::database(
        fmt::format("the database file layer could not be set up: {}", sqlite3_errstr(registered))));
  return layer_name;
}

}  // namespace tavik::db
