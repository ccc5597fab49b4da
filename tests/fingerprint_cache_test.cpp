// Fingerprint cache rows on real database files: the row codec, the hit rule, damaged
// rows, the blob formats and the batch transaction.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite_util.h"
#include "store/database.h"
#include "store/fingerprint_cache.h"
#include "support/test_support.h"

namespace {

using kltest::TempDir;

// A database file with the application's schema (or a loose table the test creates),
// behind a DbManager as the scan uses it.
struct CacheDb {
    // The temporary directory holding cache.db lives as long as the fixture.
    TempDir dir;
    kl::DbManager db{std::make_shared<kl::LockedConnection>()};

    // Opens cache.db and hands the raw handle to the shared connection. With app_schema false no
    // table exists, so tests build their own or none. Failures throw because a constructor cannot
    // use ASSERT.
    explicit CacheDb(bool app_schema = true) {
        auto r = kl::open_database_file(dir / "cache.db");
        if (!r) throw std::runtime_error(r.error());
        db.connection->db = *r;
        if (app_schema) {
            testing::internal::CaptureStdout();  // the first-start warning
            auto s = kl::open_cache_database(*db.connection);
            testing::internal::GetCapturedStdout();
            if (!s) throw std::runtime_error(s.error());
        }
    }
    // Closes the handle opened in the constructor.
    ~CacheDb() { sqlite3_close(db.connection->db); }

    void exec(const std::string& sql) {
        auto s = kl::sqlite_exec(db.connection->db, sql.c_str());
        // ASSERT in this void helper returns only from exec, not from the calling test.
        ASSERT_TRUE(s.ok()) << s.error() << " in " << sql;
    }
    // Uses EXPECT because gtest's ASSERT macros need a void function; counts every row of
    // AudioFiles.
    int64_t count() {
        auto st = kl::Statement::prepare(db.connection->db, "SELECT COUNT(*) FROM AudioFiles");
        EXPECT_EQ(st->step(), SQLITE_ROW);
        return st->column_int64(0);
    }
};

kl::CachedAudioFile sample_file(const std::string& path) {
    kl::CachedAudioFile f;
    f.file_path = path;
    // The name is the text after the last '/'; with no slash, rfind returns npos and npos + 1
    // wraps to 0, giving the whole path.
    f.file_name = path.substr(path.rfind('/') + 1);
    f.file_size = 4'000'000;
    // Carries a millisecond part, so a codec that kept only whole seconds would fail the round
    // trip.
    f.last_modified = 1'700'000'000'123;
    f.duration = 187.25;
    f.format = "FLAC";
    f.bitrate = 912;
    // The non-ASCII title checks that UTF-8 text survives storage.
    f.tags.title = "Tïtle";
    f.tags.artist = "Artist";
    f.tags.album = "Album";
    f.tags.year = "1999";
    f.tags.track_number = "3";
    f.tags.genre = "Jazz";
    f.tags.album_artist = "Various";
    f.has_artwork = true;
    // Token 0xFFFFFFFF and position 4,000,000,000 exceed the signed 32-bit range. Three of each
    // keep the counts equal, which a load requires for a hit.
    f.fingerprint_tokens = {7, 0x12345678, 0xFFFFFFFF};
    f.fingerprint_positions = {0, 300, 4'000'000'000u};
    f.rms_loudness = 0.1f;
    f.waveform_peaks = "0.1,0.25,1.0";
    return f;
}

void expect_same(const kl::CachedAudioFile& a, const kl::CachedAudioFile& b) {
    // Compares the debug_text renderings of both records rather than field by field.
    EXPECT_EQ(kl::debug_text(a), kl::debug_text(b));
}

// Returns nullopt both on a miss and on an error; an error is also recorded as a test failure.
std::optional<kl::CachedAudioFile> hit_or_fail(CacheDb& c, const kl::CachedAudioFile& f) {
    auto r = kl::load_cached_file(c.db, f.file_path, f.file_size, f.last_modified);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : std::nullopt;
}

// Uppercase hex, high nibble first, the same form SQLite's hex() produces, so blob layouts can be
// compared as strings.
std::string blob_hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

TEST(CacheRows, RoundTripKeepsEveryFieldAndAllSixtyFourBits) {
    CacheDb c;
    auto f = sample_file("/music/a.flac");
    ASSERT_TRUE(kl::store_cached_file(c.db, f).ok());
    auto got = hit_or_fail(c, f);
    ASSERT_TRUE(got);
    expect_same(*got, f);

    // Sizes and times of 2^63 and more are stored negative and read back to the same bits.
    auto big = sample_file("/music/big.flac");
    // 0x8000000000000005 is 2^63 + 5, beyond what a signed 64-bit column holds as a positive
    // value.
    big.file_size = 0x8000000000000005ull;
    big.last_modified = 0xFFFFFFFFFFFFF000ull;
    ASSERT_TRUE(kl::store_cached_file(c.db, big).ok());
    got = hit_or_fail(c, big);
    ASSERT_TRUE(got);
    expect_same(*got, big);

    // A second write replaces the row by path.
    f.tags.title = "Renamed";
    // Same path, so the row is replaced; the count stays 2, for a.flac and big.flac.
    ASSERT_TRUE(kl::store_cached_file(c.db, f).ok());
    EXPECT_EQ(hit_or_fail(c, f)->tags.title, "Renamed");
    EXPECT_EQ(c.count(), 2);
}

TEST(CacheRows, HitRuleOnSizeAndModificationTime) {
    CacheDb c;
    auto f = sample_file("/music/a.flac");
    ASSERT_TRUE(kl::store_cached_file(c.db, f).ok());
    struct Case {
        const char* name;
        std::string path;
        int64_t size_delta;
        int64_t time_delta;
        bool hit;
    };
    // A hit needs the exact size and a modification time within 2999 ms either way. A difference
    // of 3000 ms is a miss, as is an unknown path.
    const Case cases[] = {
        {"same", f.file_path, 0, 0, true},
        {"touched 2999 ms later", f.file_path, 0, 2999, true},
        {"touched 2999 ms earlier", f.file_path, 0, -2999, true},
        {"3000 ms later", f.file_path, 0, 3000, false},
        {"3000 ms earlier", f.file_path, 0, -3000, false},
        {"one byte larger", f.file_path, 1, 0, false},
        {"no row", "/music/other.flac", 0, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = kl::load_cached_file(c.db, k.path, f.file_size + k.size_delta, f.last_modified + k.time_delta);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->has_value(), k.hit);
        if (k.hit) {
            // The record carries the size asked for and the stored time.
            EXPECT_EQ((*r)->file_size, f.file_size);
            EXPECT_EQ((*r)->last_modified, f.last_modified);
        }
    }
}

TEST(CacheRows, DamagedFingerprintBlobsAreMisses) {
    struct Case {
        const char* name;
        const char* tokens;     // SQL value of fingerprint_blob
        const char* positions;  // SQL value of fingerprint_positions
        bool hit;
    };
    // Two tokens 1 and 2 with positions 5 and 6.
    const Case cases[] = {
        {"well formed", "x'0200000001000000000000000200000000000000'", "x'020000000500000006000000'",
         true},
        {"trailing bytes are ignored", "x'0200000001000000000000000200000000000000FFFF'",
         "x'020000000500000006000000EE'", true},
        {"count 0", "x'00000000'", "x'00000000'", false},
        {"count 0 with payload", "x'000000000100000000000000'", "x'0100000005000000'", false},
        {"token payload short", "x'0300000001000000000000000200000000000000'",
         "x'03000000050000000600000007000000'", false},
        {"position payload short", "x'0200000001000000000000000200000000000000'", "x'0200000005000000'",
         false},
        {"three-byte token blob", "x'010000'", "x'0100000005000000'", false},
        {"largest count, tiny payload", "x'FFFFFFFF0100000000000000'", "x'FFFFFFFF05000000'", false},
        {"count that overflows 32-bit sizes", "x'000000200100000000000000'", "x'0000004005000000'", false},
        {"more tokens than positions", "x'0200000001000000000000000200000000000000'",
         "x'0100000005000000'", false},
        {"more positions than tokens", "x'010000000100000000000000'", "x'020000000500000006000000'", false},
        {"token column holds text", "'abc'", "x'0100000005000000'", false},
    };
    // Each case gets a fresh database, so no earlier update can leak into it.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CacheDb c;
        auto f = sample_file("/music/a.flac");
        ASSERT_TRUE(kl::store_cached_file(c.db, f).ok());
        // The UPDATE has no WHERE clause: it rewrites the only row.
        c.exec(std::string("UPDATE AudioFiles SET fingerprint_blob = ") + k.tokens +
               ", fingerprint_positions = " + k.positions);
        auto r = kl::load_cached_file(c.db, f.file_path, f.file_size, f.last_modified);
        ASSERT_TRUE(r.ok()) << r.error();
        // Damaged blobs give ok() with no value, a miss, rather than an error text.
        ASSERT_EQ(r->has_value(), k.hit);
        if (k.hit) {
            EXPECT_EQ((*r)->fingerprint_tokens, (std::vector<uint64_t>{1, 2}));
            EXPECT_EQ((*r)->fingerprint_positions, (std::vector<uint32_t>{5, 6}));
        }
    }
}

TEST(CacheRows, ColumnReadingRules) {
    // A table without constraints, as an older or damaged file may hold.
    struct Case {
        const char* name;
        const char* set;  // SQL assignment applied to the row
        bool error;       // an error text (a miss for the worker)
    };
    const Case cases[] = {
        {"Genre NULL reads as empty", "Genre = NULL", false},
        {"AlbumArtist a number reads as empty", "AlbumArtist = 12", false},
        {"waveform_peaks NULL reads as empty", "waveform_peaks = NULL", false},
        {"HasArtwork 5 is true", "HasArtwork = 5", false},
        {"HasArtwork text is false", "HasArtwork = 'yes'", false},
        {"Duration integer is converted", "Duration = 200", false},
        {"RmsLoudness integer is converted", "RmsLoudness = 1", false},
        {"Title NULL", "Title = NULL", true},
        {"Format a number", "Format = 3", true},
        {"Year invalid UTF-8", "Year = CAST(x'FF' AS TEXT)", true},
        {"Duration text", "Duration = 'long'", true},
        {"Bitrate negative", "Bitrate = -1", true},
        {"Bitrate above 32 bits", "Bitrate = 4294967296", true},
        {"Bitrate real", "Bitrate = 128.5", true},
        {"RmsLoudness NULL", "RmsLoudness = NULL", true},
        {"FileSize text", "FileSize = 'x'", true},
        {"LastModified NULL", "LastModified = NULL", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // No application schema: the table built below declares no column types, so SQLite keeps
        // each value's own type (integer, real, text) instead of converting it.
        CacheDb c(false);
        c.exec("CREATE TABLE AudioFiles (FilePath TEXT PRIMARY KEY, FileName, FileSize, LastModified, Duration, "
               "Format, Bitrate, Title, Artist, Album, Year, TrackNumber, Genre, AlbumArtist, HasArtwork, "
               "fingerprint_blob, fingerprint_positions, RmsLoudness, waveform_peaks)");
        auto f = sample_file("/music/a.flac");
        ASSERT_TRUE(kl::store_cached_file(c.db, f).ok());
        // Applied after the store, so the row first holds valid values and only the named column
        // changes.
        c.exec(std::string("UPDATE AudioFiles SET ") + k.set);
        auto r = kl::load_cached_file(c.db, f.file_path, f.file_size, f.last_modified);
        // A malformed required column gives an error text, and nothing more is checked.
        if (k.error) {
            EXPECT_FALSE(r.ok());
            if (!r.ok()) {
                EXPECT_FALSE(r.error().empty());
            }
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(r->has_value());
        const auto& got = **r;
        std::string set = k.set;
        // Picks the field to check from the column named at the start of the assignment.
        if (set.starts_with("Genre")) {
            EXPECT_EQ(got.tags.genre, "");
        } else if (set.starts_with("AlbumArtist")) {
            EXPECT_EQ(got.tags.album_artist, "");
        } else if (set.starts_with("waveform_peaks")) {
            EXPECT_EQ(got.waveform_peaks, "");
        } else if (set.starts_with("HasArtwork")) {
            // 5 is nonzero and reads as true; the text 'yes' reads as false.
            EXPECT_EQ(got.has_artwork, set == "HasArtwork = 5");
        } else if (set.starts_with("Duration")) {
            // The integer 200 stored in Duration reads back as the double 200.0.
            EXPECT_EQ(got.duration, 200.0);
        } else if (set.starts_with("RmsLoudness")) {
            EXPECT_EQ(got.rms_loudness, 1.0f);
        }
    }
}

TEST(CacheBlobs, LayoutAndDecodeErrors) {
    // An empty list encodes as just a four-byte zero count.
    EXPECT_EQ(blob_hex(kl::encode_tokens_blob({})), "00000000");
    EXPECT_EQ(blob_hex(kl::encode_positions_blob({})), "00000000");
    // A four-byte little-endian count comes first, then each token as eight little-endian bytes.
    // Positions use four bytes each.
    EXPECT_EQ(blob_hex(kl::encode_tokens_blob({0x0102030405060708ull, 1})),
              "02000000" "0807060504030201" "0100000000000000");
    EXPECT_EQ(blob_hex(kl::encode_positions_blob({0x0A0B0C0D})), "01000000" "0D0C0B0A");

    const uint8_t three[] = {1, 0, 0};
    // Fewer than four bytes cannot hold the count, including a null pointer with length 0.
    EXPECT_EQ(kl::decode_tokens_blob(three, 3).error(), "Buffer too short");
    EXPECT_EQ(kl::decode_positions_blob(three, 3).error(), "Buffer too short");
    EXPECT_EQ(kl::decode_tokens_blob(nullptr, 0).error(), "Buffer too short");
    const uint8_t one_short[] = {1, 0, 0, 0, 9, 9, 9};
    // The count asks for more payload than the seven-byte buffer holds.
    EXPECT_EQ(kl::decode_tokens_blob(one_short, sizeof one_short).error(), "Buffer overflow parsing tokens");
    EXPECT_EQ(kl::decode_positions_blob(one_short, 7).error(), "Buffer overflow parsing positions");
    // The largest possible count against eight payload bytes must give the overflow error too.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(kl::decode_tokens_blob(huge, sizeof huge).error(), "Buffer overflow parsing tokens");
    EXPECT_EQ(kl::decode_positions_blob(huge, sizeof huge).error(), "Buffer overflow parsing positions");

    std::vector<uint64_t> tokens = {0, 1, 0xFFFFFFFFFFFFFFFFull};
    auto enc = kl::encode_tokens_blob(tokens);
    // Zero and the all-ones 64-bit token both survive encoding and decoding.
    EXPECT_EQ(*kl::decode_tokens_blob(enc.data(), enc.size()), tokens);
}

TEST(CacheRows, EmptyPositionListIsStoredAsFourZeroBytes) {
    CacheDb c;
    auto f = sample_file("/music/a.flac");
    // Tokens keep their three entries while positions become empty.
    f.fingerprint_positions.clear();
    ASSERT_TRUE(kl::store_cached_file(c.db, f).ok());
    auto st = kl::Statement::prepare(c.db.connection->db, "SELECT hex(fingerprint_positions) FROM AudioFiles");
    ASSERT_EQ(st->step(), SQLITE_ROW);
    EXPECT_EQ(st->column_text(0), "00000000");
    // Its counts now differ: the row is not served.
    auto r = kl::load_cached_file(c.db, f.file_path, f.file_size, f.last_modified);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

TEST(CacheRows, BatchWritesAllRowsOrNone) {
    CacheDb c;
    std::vector<kl::CachedAudioFile> batch;
    for (const char* p : {"/m/1.mp3", "/m/2.mp3", "/m/3.mp3", "/m/4.mp3"}) batch.push_back(sample_file(p));
    // A copy is kept because the batch is moved into the call.
    auto files = batch;
    ASSERT_TRUE(kl::store_cached_batch(c.db, std::move(batch)).ok());
    EXPECT_EQ(c.count(), 4);
    for (const auto& f : files) {
        auto got = hit_or_fail(c, f);
        ASSERT_TRUE(got);
        expect_same(*got, f);
    }

    // A trigger refuses the third row of the next batch: none of its rows stay.
    c.exec("CREATE TRIGGER refuse BEFORE INSERT ON AudioFiles WHEN NEW.FilePath = '/n/3.mp3' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    std::vector<kl::CachedAudioFile> failing;
    for (const char* p : {"/n/1.mp3", "/n/2.mp3", "/n/3.mp3", "/n/4.mp3"}) failing.push_back(sample_file(p));
    // The trigger refuses the third row, and the whole batch is rolled back.
    auto s = kl::store_cached_batch(c.db, std::move(failing));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "boom");
    // Still the four rows of the first batch: neither /n/1 nor /n/2 remains.
    EXPECT_EQ(c.count(), 4);
    // Autocommit is nonzero only when no transaction is open, so the failed batch ended its
    // transaction.
    EXPECT_NE(sqlite3_get_autocommit(c.db.connection->db), 0) << "a transaction was left open";

    // The connection goes on working: a later batch and single writes succeed.
    ASSERT_TRUE(kl::store_cached_batch(c.db, {sample_file("/n/1.mp3")}).ok());
    ASSERT_TRUE(kl::store_cached_batch(c.db, {}).ok());
    EXPECT_EQ(c.count(), 5);

    // A refused single write keeps the old row and names the failure.
    c.exec("CREATE TRIGGER refuse_update BEFORE INSERT ON AudioFiles WHEN NEW.FilePath = '/m/1.mp3' "
           "BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto changed = files[0];
    changed.tags.title = "Changed";
    auto one = kl::store_cached_file(c.db, changed);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error(), "Failed to save file: no");
    // The stored title is unchanged.
    EXPECT_EQ(hit_or_fail(c, files[0])->tags.title, files[0].tags.title);
}

// Without AudioFiles, load returns SQLite's message unprefixed and the single store adds its
// "Failed to save file: " prefix. The batch returns the message bare, and no transaction is left
// open.
TEST(CacheRows, FailuresWithoutTheTableAreErrorTexts) {
    CacheDb c(false);
    auto f = sample_file("/m/1.mp3");
    auto r = kl::load_cached_file(c.db, f.file_path, f.file_size, f.last_modified);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
    auto s = kl::store_cached_file(c.db, f);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("Failed to save file: no such table")) << s.error();
    auto b = kl::store_cached_batch(c.db, {f});
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().starts_with("no such table")) << b.error();
    EXPECT_NE(sqlite3_get_autocommit(c.db.connection->db), 0);
}

TEST(CacheTimes, MillisecondsSince1970) {
    using namespace std::chrono;
    // Microseconds truncate to whole milliseconds: 1,234,567,999 µs gives 1,234,567 ms.
    EXPECT_EQ(kl::unix_millis(system_clock::time_point(microseconds(1'234'567'999))), 1'234'567u);
    // Times before the epoch clamp to 0, whether 1.5 ms or 100,000 s early.
    EXPECT_EQ(kl::unix_millis(system_clock::time_point(microseconds(-1'500))), 0u);
    EXPECT_EQ(kl::unix_millis(system_clock::time_point(seconds(-100'000))), 0u);

    // The file system's own clock converts to the same value stat reports.
    TempDir dir;
    auto p = dir / "f.bin";
    kltest::write_file(p, "x");
    // touch sets a modification time with a .891 s fraction. Truncating stat's seconds and
    // nanoseconds to milliseconds gives the expected value.
    kltest::run_or_fail("touch -m -d '2021-03-04 05:06:07.891' '" + p.string() + "'");
    struct stat sb {};
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    uint64_t expect = uint64_t(sb.st_mtim.tv_sec) * 1000 + uint64_t(sb.st_mtim.tv_nsec) / 1'000'000;
    // last_write_time yields a time point on the file clock, which unix_millis must convert to the
    // same epoch milliseconds.
    EXPECT_EQ(kl::unix_millis(std::filesystem::last_write_time(p)), expect);
    // Confirms the file system kept the sub-second part, without which the comparison would not
    // test the fraction.
    EXPECT_EQ(expect % 1000, 891u);
}

}  // namespace
