// The local database: its file, its two tables and the schema check run at start.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace kl {

inline constexpr int kSchemaVersion = 15;
inline constexpr const char* kDatabaseFileName = "fingerprint_cache_v2.db";

// Set whenever the schema step drops the cache table of a database that was there before
// this start; check_cache_rebuilt reads and clears it.
extern std::atomic<bool> CACHE_REBUILT;

// The one connection, behind a blocking mutex. The connection is never closed.
struct LockedConnection {
    std::mutex mutex;
    sqlite3* db = nullptr;
};

struct DbManager {
    std::shared_ptr<LockedConnection> connection;
};

// Opens (creating when missing) the database file read-write, without the library's
// own connection mutex, with extended result codes and a 5000 ms busy timeout.
Result<sqlite3*> open_database_file(const std::filesystem::path& path);

// Runs SQLite's quick check on the freshly opened file. When it finds damaged pages,
// copies the readable QuarantinedFiles rows into a new file (schema version set, no
// cache table), keeps the damaged file beside it as "<name>.damaged-YYYYMMDD-HHMMSS",
// puts the new file in its place, reopens `db` on it and says so once on standard error.
// The schema step that follows then rebuilds the cache table. A file that is not a
// database at all is left to the schema step. Error: "Failed to open database: ...".
Status repair_damaged_database(sqlite3*& db, const std::filesystem::path& path);

// The schema step: version check, wipe of a stale cache table, creation of both tables.
// `created_now`: the file did not exist before this start opened it, so it had no cache
// to lose and its first set-up is not reported as a rebuild.
Status open_cache_database(LockedConnection& connection, bool created_now = false);

}  // namespace kl
