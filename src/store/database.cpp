#include "store/database.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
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

// The links the vault left where files were, by the record they belong to: what the
// restore may replace and where a tag transfer must lead them again.
constexpr const char* kCreateRetainedLinks =
    "CREATE TABLE IF NOT EXISTS RetainedLinks (\n"
    "    OriginalPath TEXT PRIMARY KEY,\n"
    "    KeptPath TEXT NOT NULL,\n"
    "    Kind TEXT NOT NULL\n"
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

// What SQLite's quick check says of the open file: true when it found damage. Only a
// report of damage counts: a file that is not a database at all is left to the schema
// step, and a busy or unreadable file is never moved aside.
bool quick_check_finds_damage(sqlite3* db) {
    auto corrupt = [](int rc) { return (rc & 0xff) == SQLITE_CORRUPT; };
    auto stmt = Statement::prepare(db, "PRAGMA quick_check");
    if (!stmt) return corrupt(sqlite3_extended_errcode(db));
    int rc = stmt->step();
    if (rc != SQLITE_ROW) return corrupt(rc);
    if (stmt->column_text(0) != "ok") return true;
    return corrupt(stmt->step());
}

struct VaultRow {
    std::string quarantined_path, file_name;
};

// The vault records that can still be read, keyed by original path. A damaged page ends
// a scan of the table where it lies, so the table is read from both ends and every row
// either scan reaches is kept.
std::map<std::string, VaultRow> readable_vault_rows(sqlite3* db) {
    static constexpr const char* kScans[] = {
        "SELECT OriginalPath, QuarantinedPath, FileName FROM QuarantinedFiles NOT INDEXED ORDER BY rowid",
        "SELECT OriginalPath, QuarantinedPath, FileName FROM QuarantinedFiles NOT INDEXED ORDER BY rowid DESC",
    };
    std::map<std::string, VaultRow> rows;
    for (const char* sql : kScans) {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) continue;
        while (stmt->step() == SQLITE_ROW) {
            if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT ||
                stmt->column_type(2) != SQLITE_TEXT) {
                continue;
            }
            rows.try_emplace(stmt->column_text(0), VaultRow{stmt->column_text(1), stmt->column_text(2)});
        }
    }
    return rows;
}

// A fresh database file at `path` holding the vault rows and the schema version, with no
// cache table: the schema step creates that and tells the page the cache was rebuilt.
Status write_fresh_database(const std::filesystem::path& path, const std::map<std::string, VaultRow>& rows) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto opened = open_database_file(path);
    if (!opened) return std::move(opened).take_error();
    sqlite3* db = *opened;
    auto fill = [&]() -> Status {
        if (auto s = sqlite_exec(db, "BEGIN IMMEDIATE"); !s) return s;
        if (auto s = sqlite_exec(db, kCreateQuarantinedFiles); !s) return s;
        auto insert = Statement::prepare(
            db, "INSERT OR REPLACE INTO QuarantinedFiles (OriginalPath, QuarantinedPath, FileName) VALUES (?1, ?2, ?3)");
        if (!insert) return std::move(insert).take_error();
        for (const auto& [original, row] : rows) {
            insert->reset();
            if (auto s = insert->bind_text(1, original); !s) return s;
            if (auto s = insert->bind_text(2, row.quarantined_path); !s) return s;
            if (auto s = insert->bind_text(3, row.file_name); !s) return s;
            if (insert->step() != SQLITE_DONE) return make_error(sqlite_message(db));
        }
        if (auto s = sqlite_exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()); !s) return s;
        return sqlite_exec(db, "COMMIT");
    };
    Status s = fill();
    sqlite3_close_v2(db);
    if (!s) std::filesystem::remove(path, ec);
    return s;
}

// "<file>.damaged-YYYYMMDD-HHMMSS" beside the file (local time), with "-2", "-3"...
// when a name is taken.
std::filesystem::path dated_name_for(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::filesystem::path base = path.string() + ".damaged-" + stamp;
    std::filesystem::path name = base;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(name, ec)); ++n)
        name = base.string() + "-" + std::to_string(n);
    return name;
}

}  // namespace

Status repair_damaged_database(sqlite3*& db, const std::filesystem::path& path) {
    if (!quick_check_finds_damage(db)) return {};
    auto fail = [](const std::string& why) {
        return make_error("Failed to open database: the file is damaged and could not be repaired: " + why);
    };
    const auto rows = readable_vault_rows(db);
    const std::filesystem::path fresh = path.string() + ".repairing";
    if (auto s = write_fresh_database(fresh, rows); !s) return fail(s.error());

    // The damaged file gets its dated name first as a second link, so the database path
    // never stands empty: another process opening it meanwhile can make no empty file there.
    // Its journals go aside with it (one must never be played back into the fresh file),
    // then the fresh file replaces the damaged one in one step. Any failure puts back what
    // was moved and leaves the damaged file where it was.
    sqlite3_close_v2(db);
    db = nullptr;
    const std::filesystem::path kept = dated_name_for(path);
    bool linked = ::link(path.c_str(), kept.c_str()) == 0;
    if (!linked && errno != EPERM && errno != EOPNOTSUPP) return fail(std::generic_category().message(errno));
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    auto undo = [&](int e) {
        for (const auto& [from, to] : moved) (void)rename_without_replacing(to, from);
        if (linked) ::unlink(kept.c_str());
        return fail(std::generic_category().message(e));
    };
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::filesystem::path side = path.string() + suffix;
        if (::access(side.c_str(), F_OK) != 0) continue;
        std::filesystem::path side_kept = kept.string() + suffix;
        if (int e = rename_without_replacing(side, side_kept); e != 0) return undo(e);
        moved.emplace_back(side, side_kept);
    }
    if (linked) {
        if (::rename(fresh.c_str(), path.c_str()) != 0) return undo(errno);
    } else {
        // A file system without hard links: the old way, with a moment without a file.
        if (int e = rename_without_replacing(path, kept); e != 0) return undo(e);
        if (int e = rename_without_replacing(fresh, path); e != 0) {
            (void)rename_without_replacing(kept, path);
            return undo(e);
        }
    }
    (void)sync_parent_folder(path);

    auto reopened = open_database_file(path);
    if (!reopened) return std::move(reopened).take_error();
    db = *reopened;
    std::cerr << "Kestralune: the database " << path.string() << " was damaged. It is kept as " << kept.string()
              << "; " << rows.size() << " vault records were copied into a new database and the fingerprint cache "
              << "will be rebuilt." << std::endl;
    return {};
}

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

Status open_cache_database(LockedConnection& connection, bool created_now) {
    std::lock_guard lock(connection.mutex);
    sqlite3* db = connection.db;

    uint32_t version = read_user_version(db);
    if (version != static_cast<uint32_t>(kSchemaVersion)) {
        std::cout << "WARNING: Kestralune cache schema version mismatch (current: " << version
                  << ", expected: " << kSchemaVersion
                  << "). Automatically wiping the existing cache so fingerprints will be regenerated." << std::endl;
        if (auto s = wipe_cache_table(db, true); !s) return make_error("Failed to set schema version: " + s.error());
        if (!created_now) CACHE_REBUILT.store(true);
    }

    if (!cache_columns_ok(db)) {
        if (auto s = wipe_cache_table(db, false); !s) return make_error("Failed to create table: " + s.error());
        if (!created_now) CACHE_REBUILT.store(true);
    }

    if (auto s = sqlite_exec(db, kCreateAudioFiles); !s) return make_error("Failed to create table: " + s.error());
    if (auto s = sqlite_exec(db, kCreateQuarantinedFiles); !s) {
        return make_error("Failed to create QuarantinedFiles table: " + s.error());
    }
    if (auto s = sqlite_exec(db, kCreateRetainedLinks); !s) return make_error("Failed to create RetainedLinks table: " + s.error());
    return {};
}

}  // namespace kl
