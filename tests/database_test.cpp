// The schema step on real database files.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/sqlite_util.h"
#include "store/database.h"
#include "support/test_support.h"

namespace {

using kltest::TempDir;

// Owns one connection opened through open_database_file and closed on destruction; exec fails the
// test on an SQL error, and scalar reads column 0 of the first row.
struct Db {
    kl::LockedConnection conn;
    explicit Db(const std::filesystem::path& p) {
        auto r = kl::open_database_file(p);
        if (!r) throw std::runtime_error(r.error());
        conn.db = *r;
    }
    ~Db() { sqlite3_close(conn.db); }
    void exec(const std::string& sql) {
        auto s = kl::sqlite_exec(conn.db, sql.c_str());
        ASSERT_TRUE(s.ok()) << s.error() << " in " << sql;
    }
    int64_t scalar(const std::string& sql) {
        auto st = kl::Statement::prepare(conn.db, sql);
        EXPECT_TRUE(st.ok());
        EXPECT_EQ(st->step(), SQLITE_ROW) << sql;
        return st->column_int64(0);
    }
    std::vector<std::string> columns(const std::string& table) {
        auto st = kl::Statement::prepare(conn.db, "PRAGMA table_info(" + table + ")");
        std::vector<std::string> v;
        while (st->step() == SQLITE_ROW) v.push_back(st->column_text(1));
        return v;
    }
};

// Runs the schema step and returns what it printed and whether it flagged a rebuild.
struct StepOutcome {
    kl::Status status;
    std::string printed;
    bool rebuilt;
};

// The flag is cleared before the step and read back with exchange(false), so one run's flag cannot
// leak into the next run or case.
StepOutcome run_step(Db& db, bool created_now = false) {
    kl::CACHE_REBUILT.store(false);
    // Standard output is captured so the warning text can be compared exactly.
    testing::internal::CaptureStdout();
    kl::Status s = kl::open_cache_database(db.conn, created_now);
    std::string out = testing::internal::GetCapturedStdout();
    return {s, out, kl::CACHE_REBUILT.exchange(false)};
}

// Order matters: it is compared with the table_info order.
const std::vector<std::string> kAudioFilesColumns = {
    "FilePath", "FileName", "FileSize", "LastModified", "Duration", "Format", "Bitrate", "Title",
    "Artist", "Album", "Year", "TrackNumber", "Genre", "AlbumArtist", "HasArtwork", "fingerprint_blob",
    "fingerprint_positions", "RmsLoudness", "panns_embedding", "panns_model_version", "chroma_features",
    "waveform_peaks"};

// Genre, AlbumArtist, HasArtwork and the later columns stay NULL.
void insert_cache_row(Db& db) {
    db.exec("INSERT INTO AudioFiles (FilePath, FileName, FileSize, LastModified, Duration, Format, Bitrate, Title, "
            "Artist, Album, Year, TrackNumber, fingerprint_blob, fingerprint_positions, RmsLoudness) VALUES "
            "('/m/a.mp3','a.mp3',1,2,3.0,'mp3',128,'t','a','b','y','1',x'00',x'00',0.5)");
}

// A file this start created had no cache to lose: its set-up is no rebuild. An empty
// file that was already there (version 0) counts as a wiped cache.
TEST(Schema, FirstStartCreatesBothTablesAndFlagsRebuildOnlyForAFileThatWasThere) {
    for (bool created_now : {true, false}) {
        SCOPED_TRACE(created_now ? "created by this start" : "there before");
        TempDir dir;
        Db db(dir / "fresh.db");
        auto o = run_step(db, created_now);
        ASSERT_TRUE(o.status.ok()) << o.status.error();
        // The mismatch warning prints in both cases, since an empty file reads as version 0.
        EXPECT_EQ(o.printed,
                  "WARNING: Kestralune cache schema version mismatch (current: 0, expected: 15). Automatically wiping "
                  "the existing cache so fingerprints will be regenerated.\n");
        // Rebuilt only for the file that was there before.
        EXPECT_EQ(o.rebuilt, !created_now);
        EXPECT_EQ(db.scalar("PRAGMA user_version"), 15);
        EXPECT_EQ(db.columns("AudioFiles"), kAudioFilesColumns);
        EXPECT_EQ(db.columns("QuarantinedFiles"), (std::vector<std::string>{"OriginalPath", "QuarantinedPath", "FileName"}));

        // The second start on the same file changes nothing.
        insert_cache_row(db);
        // Run again on the same file with a row in it: no warning, no flag, and the row is still
        // there.
        auto again = run_step(db);
        ASSERT_TRUE(again.status.ok());
        EXPECT_EQ(again.printed, "");
        EXPECT_FALSE(again.rebuilt);
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM AudioFiles"), 1);
    }
}

TEST(Schema, StaleCacheTablesAreWipedAndVaultRecordsKept) {
    struct Case {
        const char* name;
        int version;
        std::string cache_table;  // CREATE statement of the old cache table
        bool expect_warning;
    };
    // Open-ended: each case below closes it with its own tail of columns.
    const std::string full =
        "CREATE TABLE AudioFiles (FilePath TEXT PRIMARY KEY, FileName TEXT, FileSize INTEGER, LastModified INTEGER, "
        "Duration REAL, Format TEXT, Bitrate INTEGER, Title TEXT, Artist TEXT, Album TEXT, Year TEXT, TrackNumber "
        "TEXT, Genre TEXT, AlbumArtist TEXT, HasArtwork INTEGER, fingerprint_blob BLOB, fingerprint_positions BLOB, "
        "RmsLoudness REAL";
    const std::string no_peaks = full + ")";
    const std::string with_old_tokens = full + ", waveform_peaks TEXT, FingerprintTokens BLOB)";
    const std::string no_file_size =  // a column the cache statements use, not in the short list
        "CREATE TABLE AudioFiles (FilePath TEXT PRIMARY KEY, FileName TEXT, LastModified INTEGER, Duration REAL, "
        "Format TEXT, Bitrate INTEGER, Title TEXT, Artist TEXT, Album TEXT, Year TEXT, TrackNumber TEXT, Genre TEXT, "
        "AlbumArtist TEXT, HasArtwork INTEGER, fingerprint_blob BLOB, fingerprint_positions BLOB, RmsLoudness REAL, "
        "waveform_peaks TEXT)";
    // At version 15 a cache table with wrong columns is rebuilt without a warning; version 14 is
    // rebuilt with one.
    const Case cases[] = {
        {"no waveform_peaks at 15", 15, no_peaks, false},
        {"old token column at 15", 15, with_old_tokens, false},
        {"missing FileSize at 15", 15, no_file_size, false},
        {"version 14", 14, full + ", waveform_peaks TEXT)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Db db(dir / "old.db");
        db.exec(c.cache_table);
        db.exec("INSERT INTO AudioFiles (FilePath) VALUES ('/m/old.mp3')");
        db.exec("CREATE TABLE QuarantinedFiles (OriginalPath TEXT PRIMARY KEY, QuarantinedPath TEXT NOT NULL, "
                "FileName TEXT NOT NULL)");
        db.exec("INSERT INTO QuarantinedFiles VALUES ('/m/x.flac', '/vault/m/x.flac', 'x.flac')");
        db.exec("PRAGMA user_version = " + std::to_string(c.version));

        auto o = run_step(db);
        ASSERT_TRUE(o.status.ok()) << o.status.error();
        // Every case has the wrong schema or version, so every case is flagged.
        EXPECT_TRUE(o.rebuilt);
        EXPECT_EQ(!o.printed.empty(), c.expect_warning);
        EXPECT_EQ(db.scalar("PRAGMA user_version"), 15);
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM AudioFiles"), 0);
        EXPECT_EQ(db.columns("AudioFiles"), kAudioFilesColumns);
        // The vault record survives the cache wipe.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM QuarantinedFiles"), 1);
    }
}

// 4096 bytes of text are not a database, but opening succeeds; the failure comes at the version
// step.
TEST(Schema, NotADatabaseFailsOnTheVersionAndLeavesTheFile) {
    TempDir dir;
    const std::string junk(4096, 'x');
    kltest::write_file(dir / "junk.db", junk);
    Db db(dir / "junk.db");
    auto o = run_step(db);
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error(), "Failed to set schema version: file is not a database");
    // The warning is printed before the failure, since the file reads as version 0.
    EXPECT_NE(o.printed.find("(current: 0, expected: 15)"), std::string::npos);
    // No flag, because the step failed.
    EXPECT_FALSE(o.rebuilt);
    EXPECT_EQ(kltest::read_file(dir / "junk.db"), junk);
}

TEST(Schema, AWipeThatCannotCompleteKeepsOldRowsAndVersion) {
    TempDir dir;
    {
        Db setup(dir / "busy.db");
        setup.exec("CREATE TABLE AudioFiles (FilePath TEXT PRIMARY KEY)");
        setup.exec("INSERT INTO AudioFiles VALUES ('/m/keep.mp3')");
        setup.exec("PRAGMA user_version = 14");
    }
    // Another connection holds the write lock, so the drop cannot go through.
    Db holder(dir / "busy.db");
    holder.exec("BEGIN IMMEDIATE");
    Db db(dir / "busy.db");
    // A 50 ms busy timeout makes the step fail quickly instead of waiting on the holder.
    sqlite3_busy_timeout(db.conn.db, 50);
    auto o = run_step(db);
    ASSERT_FALSE(o.status.ok());
    // rfind at position 0 is a prefix test; what follows depends on the lock error.
    EXPECT_EQ(o.status.error().rfind("Failed to set schema version: ", 0), 0u) << o.status.error();
    EXPECT_FALSE(o.rebuilt);
    holder.exec("ROLLBACK");
    // Both the old version and the old row remain after the failed step.
    EXPECT_EQ(db.scalar("PRAGMA user_version"), 14);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM AudioFiles"), 1);
}

// A cache file with damaged pages, found at start: the readable vault records move into a
// fresh file, the damaged one stays beside it under a dated name, the cache is rebuilt and
// standard error says so once. A file that is not a database at all still ends start-up.
TEST(DamagedDatabase, VaultRecordsAreCopiedIntoAFreshFileAndTheCacheRebuilt) {
    namespace fs = std::filesystem;
    // The vault record count the answers are checked against.
    constexpr int kRecords = 300;
    struct Case {
        const char* name;
        const char* damage;  // "": none; else the table whose 6th leaf page is overwritten
        bool not_a_database;
    };
    const Case cases[] = {
        {"healthy", "", false},
        {"cache page damaged", "AudioFiles", false},
        {"vault page damaged", "QuarantinedFiles", false},
        {"not a database", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // The application's data folder under the temporary home.
        const fs::path folder = home / ".local/share/com.kestralune.app";
        const fs::path db = folder / "fingerprint_cache_v2.db";
        // A run with no commands creates the database file.
        ASSERT_EQ(kltest::run_invoke(home.path(), {}).status, 0);
        auto sql = [&](const std::string& q) {
            auto r = kltest::run_process({"/usr/bin/sqlite3", db.string(), q});
            EXPECT_EQ(r.err, "") << q;
            return r.out;
        };
        // 2000 cache rows with random blobs spread the cache over many leaf pages, so a sixth leaf
        // page exists in each table.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO AudioFiles (FilePath, FileName, FileSize, LastModified, Duration, Format, Bitrate, Title, "
            "Artist, Album, Year, TrackNumber, fingerprint_blob, fingerprint_positions, RmsLoudness) "
            "SELECT '/m/' || i || '.mp3', i || '.mp3', 1, 2, 3.0, 'mp3', 128, 't', 'a', 'b', 'y', '1', "
            "randomblob(300), randomblob(100), 0.5 FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRecords) +
            ") INSERT INTO QuarantinedFiles SELECT '/music/artist/album/track ' || i || '.flac', "
            "'/vault/music/artist/album/track ' || i || '.flac', 'track ' || i || '.flac' FROM n;");
        int lost = 0;  // vault records on the damaged page
        if (*c.damage) {
            // dbstat lists every page of the file; OFFSET 5 picks the sixth leaf page of the named
            // table.
            const std::string where = std::string("name = '") + c.damage + "' AND pagetype = 'leaf' ORDER BY pageno "
                                      "LIMIT 1 OFFSET 5";
            long page = std::stol(sql("SELECT pageno FROM dbstat WHERE " + where));
            // ncell is the number of rows on that page, the vault records the repair cannot read
            // back.
            if (std::string(c.damage) == "QuarantinedFiles") lost = std::stoi(sql("SELECT ncell FROM dbstat WHERE " + where));
            long page_size = std::stol(sql("PRAGMA page_size"));
            std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
            // Page numbers start at 1; the write starts 8 bytes in, past the leaf page header, and
            // 200 four-byte writes cover 800 bytes of that page.
            f.seekp((page - 1) * page_size + 8);
            for (int i = 0; i < 200; ++i) f.write("\xde\xad\xbe\xef", 4);
        }
        // The not-a-database case replaces the whole file.
        if (c.not_a_database) kltest::write_file(db, std::string(4096, 'x'));
        // The bytes the kept damaged copy, or the untouched file, must match.
        const std::string before = kltest::read_file(db);

        auto r = kltest::run_invoke(home.path(), {R"({"cmd":"check_cache_rebuilt"})", R"({"cmd":"clear_cache"})",
                                                  R"({"cmd":"get_quarantined_files"})"});
        std::vector<fs::path> kept;
        // A file set aside is found by its name prefix alone, since the rest of the name varies.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind("fingerprint_cache_v2.db.damaged-", 0) == 0) kept.push_back(e.path());

        if (c.not_a_database) {
            // Start-up has to end with status 101 and the version error, leaving the file byte for
            // byte and nothing set aside.
            EXPECT_EQ(r.status, 101);
            EXPECT_NE(r.err.find("Failed to set schema version: file is not a database"), std::string::npos) << r.err;
            EXPECT_EQ(kltest::read_file(db), before);
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = kltest::json_lines(r.out);
        // True exactly when a page was damaged.
        EXPECT_EQ(kltest::answer_for(lines, "check_cache_rebuilt")["ok"], *c.damage != 0);
        EXPECT_TRUE(kltest::answer_for(lines, "clear_cache").contains("ok")) << r.out;
        auto vault = kltest::answer_for(lines, "get_quarantined_files")["ok"];
        ASSERT_TRUE(vault.is_array()) << r.out;
        // Every readable vault record is answered, the damaged page's rows missing.
        EXPECT_EQ(static_cast<int>(vault.size()), kRecords - lost);
        for (const auto& rec : vault) {
            std::string file = rec["fileName"];
            // Each record's original and vault paths must end in the same file name.
            EXPECT_EQ(rec["originalPath"], "/music/artist/album/" + file);
            EXPECT_EQ(rec["quarantinedPath"], "/vault/music/artist/album/" + file);
        }
        // The new file passes the integrity check, is at version 15 and holds no cache rows.
        EXPECT_EQ(sql("PRAGMA integrity_check; PRAGMA user_version; SELECT COUNT(*) FROM AudioFiles;"), "ok\n15\n0\n");
        if (!*c.damage) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kltest::read_file(kept[0]), before);  // the damaged file, as it was
        EXPECT_EQ(r.err, "Kestralune: the database " + db.string() + " was damaged. It is kept as " +
                             kept[0].string() + "; " + std::to_string(kRecords - lost) +
                             " vault records were copied into a new database and the fingerprint cache will be "
                             "rebuilt.\n");
        // No half-built file is left beside the database.
        EXPECT_FALSE(fs::exists(db.string() + ".repairing"));
        // Said once: the next start finds a sound file.
        auto again = kltest::run_invoke(home.path(), {R"({"cmd":"check_cache_rebuilt"})"});
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(kltest::answer_for(kltest::json_lines(again.out), "check_cache_rebuilt")["ok"], false);
    }
}

// Another process holding the file (a second instance in the middle of a write) is not
// damage: nothing is moved aside.
TEST(DamagedDatabase, ABusyFileIsLeftWhereItIs) {
    TempDir dir;
    const auto path = dir / "busy.db";
    {
        Db setup(path);
        setup.exec("CREATE TABLE QuarantinedFiles (OriginalPath TEXT PRIMARY KEY, QuarantinedPath TEXT NOT NULL, "
                   "FileName TEXT NOT NULL)");
    }
    Db holder(path);
    holder.exec("BEGIN EXCLUSIVE");
    Db db(path);
    sqlite3_busy_timeout(db.conn.db, 50);
    sqlite3* conn = db.conn.db;
    // The repair is called on a file another connection holds exclusively; it has to succeed
    // without moving anything.
    auto s = kl::repair_damaged_database(conn, path);
    EXPECT_TRUE(s.ok()) << s.error();
    // The same connection handle comes back, so no new file was opened in its place.
    EXPECT_EQ(conn, db.conn.db);
    holder.exec("ROLLBACK");
    size_t entries = 0;
    // Counts every entry besides the database; none may have been made beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != path;
    EXPECT_EQ(entries, 0u);
}

}  // namespace
