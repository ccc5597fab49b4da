#include "store/database.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "base/sqlite_util.h"
#include "base/utf8.h"

namespace kl {

std::atomic<bool> CACHE_REBUILT{false};

namespace {

constexpr const char* kCreateAudioFiles =
    "CREATE TABLE IF NOT EXISTS AudioFiles (\n"
    "    FilePath TEXT PRIMARY KEY,\n"
    "    FileName TEXT NOT NULL,\n"
    "    FileSize INTEGER NOT NULL,\n"
    "    LastModified INTEGER NOT NULL,\n"
    "    Duration REAL NOT NULL,\n"
    "    Format TEXT NOT NULL,\n"
    "    Bitrate INTEGER NOT NULL,\n"
    "    Title TEXT NOT NULL,\n"
    "    Artist TEXT NOT NULL,\n"
    "    Album TEXT NOT NULL,\n"
    "    Year TEXT NOT NULL,\n"
    "    TrackNumber TEXT NOT NULL,\n"
    "    Genre TEXT NOT NULL DEFAULT '',\n"
    "    AlbumArtist TEXT NOT NULL DEFAULT '',\n"
    "    HasArtwork INTEGER NOT NULL DEFAULT 0,\n"
    "    fingerprint_blob BLOB NOT NULL,\n"
    "    fingerprint_positions BLOB NOT NULL,\n"
    "    RmsLoudness REAL NOT NULL,\n"
    "    panns_embedding BLOB,\n"
    "    panns_model_version TEXT,\n"
    "    chroma_features BLOB,\n"
    "    waveform_peaks TEXT DEFAULT ''\n"
    ")";

constexpr const char* kCreateQuarantinedFiles =
    "CREATE TABLE IF NOT EXISTS QuarantinedFiles (\n"
    "    OriginalPath TEXT PRIMARY KEY,\n"
    "    QuarantinedPath TEXT NOT NULL,\n"
    "    FileName TEXT NOT NULL\n"
    ")";

// Every column that the cache rows are written and read with. A table missing any of
// them would make every cache statement fail, so such a table is rebuilt.
constexpr std::array<const char*, 19> kCacheColumns = {
    "FilePath", "FileName", "FileSize", "LastModified", "Duration", "Format", "Bitrate",
    "Title", "Artist", "Album", "Year", "TrackNumber", "Genre", "AlbumArtist", "HasArtwork",
    "fingerprint_blob", "fingerprint_positions", "RmsLoudness", "waveform_peaks"};

uint32_t read_user_version(sqlite3* db) {
    auto stmt = Statement::prepare(db, "PRAGMA user_version");
    if (!stmt) return 0;
    if (stmt->step() != SQLITE_ROW) return 0;
    int64_t v = stmt->column_int64(0);
    if (v < 0 || v > 0xFFFFFFFFLL) return 0;
    return static_cast<uint32_t>(v);
}

bool cache_columns_ok(sqlite3* db) {
    auto stmt = Statement::prepare(db, "PRAGMA table_info(AudioFiles)");
    if (!stmt) return false;
    std::set<std::string> names;
    while (stmt->step() == SQLITE_ROW) {
        if (stmt->column_type(1) != SQLITE_TEXT) continue;
        names.insert(stmt->column_text(1));
    }
    if (names.count("FingerprintTokens")) return false;
    for (const char* c : kCacheColumns) {
        if (!names.count(c)) return false;
    }
    return true;
}

// Drops the cache table (and, when given, writes the version) in one transaction, so a
// failure leaves the old rows and the old version as they were.
Status wipe_cache_table(sqlite3* db, bool write_version) {
    if (auto s = sqlite_exec(db, "BEGIN IMMEDIATE"); !s) return s;
    auto s = sqlite_exec(db, "DROP TABLE IF EXISTS AudioFiles");
    if (s && write_version) {
        s = sqlite_exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
    if (s) s = sqlite_exec(db, "COMMIT");
    if (!s) {
        (void)sqlite_exec(db, "ROLLBACK");
        return s;
    }
    return {};
}

}  // namespace

Result<sqlite3*> open_database_file(const std::filesystem::path& path) {
    std::string p = path.string();
    if (!is_valid_utf8(p)) return make_error("Failed to open database: path is not valid UTF-8");
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite_message(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return make_error("Failed to open database: " + msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

Status open_cache_database(LockedConnection& connection) {
    std::lock_guard lock(connection.mutex);
    sqlite3* db = connection.db;

    uint32_t version = read_user_version(db);
    if (version != static_cast<uint32_t>(kSchemaVersion)) {
        std::cout << "WARNING: Kestralune cache schema version mismatch (current: " << version
                  << ", expected: " << kSchemaVersion
                  << "). Automatically wiping the existing cache so fingerprints will be regenerated." << std::endl;
        if (auto s = wipe_cache_table(db, true); !s) return make_error("Failed to set schema version: " + s.error());
        CACHE_REBUILT.store(true);
    }

    if (!cache_columns_ok(db)) {
        if (auto s = wipe_cache_table(db, false); !s) return make_error("Failed to create table: " + s.error());
        CACHE_REBUILT.store(true);
    }

    if (auto s = sqlite_exec(db, kCreateAudioFiles); !s) return make_error("Failed to create table: " + s.error());
    if (auto s = sqlite_exec(db, kCreateQuarantinedFiles); !s) {
        return make_error("Failed to create QuarantinedFiles table: " + s.error());
    }
    return {};
}

}  // namespace kl
