/*
 * Reads and writes AudioFiles rows for CachedAudioFile records over the one locked connection.
 * load_cached_file compares size and modification time with the stored row before it decodes
 * anything, then decodes the two fingerprint blobs and reads the other columns with typed readers
 * that turn a wrong storage class into an error text. store_cached_file and store_cached_batch
 * both bind through bind_row against kWriteRow, so that function's parameter order and the
 * statement's column list must stay in step. The blob codecs share put_le and get_le for their
 * count-prefixed little-endian layout, and debug_text renders a record for diagnostics.
 */
#include "store/fingerprint_cache.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/json_writer.h"
#include "base/sqlite_util.h"
#include "base/utf8.h"

namespace kl {

namespace {

constexpr const char* kSelectRow =
    "SELECT FilePath, FileName, FileSize, LastModified, Duration, Format, Bitrate, Title, Artist, Album, Year, "
    "TrackNumber, Genre, AlbumArtist, HasArtwork, fingerprint_blob, fingerprint_positions, RmsLoudness, "
    "waveform_peaks FROM AudioFiles WHERE FilePath = ?1";

// Parameters ?1 to ?19 follow the column order of kSelectRow, which bind_row relies on; writing a
// path that already has a row replaces that row because FilePath is the row key.
constexpr const char* kWriteRow =
    "INSERT OR REPLACE INTO AudioFiles (FilePath, FileName, FileSize, LastModified, Duration, Format, Bitrate, "
    "Title, Artist, Album, Year, TrackNumber, Genre, AlbumArtist, HasArtwork, fingerprint_blob, "
    "fingerprint_positions, RmsLoudness, waveform_peaks) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

// Column indices of kSelectRow.
enum Col {
    // kTokenBlob is the fingerprint_blob column and kPositionBlob is fingerprint_positions. A
    // column added to kSelectRow must be added here at the same position, or every later index
    // reads the wrong column.
    kFilePath, kFileName, kFileSize, kLastModified, kDuration, kFormat, kBitrate, kTitle, kArtist, kAlbum,
    kYear, kTrackNumber, kGenre, kAlbumArtist, kHasArtwork, kTokenBlob, kPositionBlob, kRmsLoudness,
    kWaveformPeaks
};

// Names a storage class for error texts. Any code other than the four listed, SQLITE_NULL
// included, prints as "Null".
const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// Builds texts such as "Invalid column type Null at index 4, name \"Duration\": expected a real".
// A null column name prints as "?".
Error column_error(const Statement& st, int i, const char* what) {
    const char* name = sqlite3_column_name(st.get(), i);
    return make_error(std::string("Invalid column type ") + type_name(st.column_type(i)) + " at index " +
                      std::to_string(i) + ", name \"" + (name ? name : "?") + "\": expected " + what);
}

// Strict reader: only TEXT storage is accepted, so a NULL or numeric column is an error, not an
// empty string. Text that fails the UTF-8 check is also an error.
Result<std::string> read_text(const Statement& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT) return column_error(st, i, "text");
    std::string s = st.column_text(i);
    if (!is_valid_utf8(s)) {
        const char* name = sqlite3_column_name(st.get(), i);
        return make_error("Invalid UTF-8 text in column " + std::to_string(i) + ", name \"" +
                          (name ? name : "?") + "\"");
    }
    return s;
}

// Integer storage is accepted and widened, so a Duration stored as 180 reads as 180.0. NULL, text
// and blob are errors.
Result<double> read_real(const Statement& st, int i) {
    int t = st.column_type(i);
    if (t == SQLITE_FLOAT) return st.column_double(i);
    if (t == SQLITE_INTEGER) return static_cast<double>(st.column_int64(i));
    return column_error(st, i, "a real");
}

// No conversion is made: a REAL or TEXT value in an integer column is an error.
Result<int64_t> read_integer(const Statement& st, int i) {
    if (st.column_type(i) != SQLITE_INTEGER) return column_error(st, i, "an integer");
    return st.column_int64(i);
}

// Swallows the error of read_text. It is used for Genre, AlbumArtist and waveform_peaks, so a NULL
// or bad text in those columns gives "" instead of rejecting the row.
std::string text_or_empty(const Statement& st, int i) {
    auto r = read_text(st, i);
    return r ? std::move(r).value() : std::string();
}

// Appends sizeof(T) bytes, least significant first. For example, uint32_t 5 gives 05 00 00 00.
template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
    for (size_t b = 0; b < sizeof(T); ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

// Each byte is cast to T before the shift, so shifts up to 56 bits are valid for uint64_t. It
// reads sizeof(T) bytes with no bounds check, so the caller must have checked the length.
template <class T>
T get_le(const uint8_t* p) {
    T v = 0;
    for (size_t b = 0; b < sizeof(T); ++b) v |= static_cast<T>(p[b]) << (8 * b);
    return v;
}

// Count, then the values; the payload size is computed in 64 bits so no count can wrap it.
template <class T>
Result<std::vector<T>> decode_blob(const uint8_t* data, size_t size, const char* overflow_message) {
    // A null pointer is rejected even when size claims 4 or more bytes.
    if (size < 4 || data == nullptr) return make_error("Buffer too short");
    uint64_t n = get_le<uint32_t>(data);
    uint64_t need = 4 + sizeof(T) * n;
    // Worked case for tokens: a 20-byte blob with count 2 needs 4 + 16 = 20 and decodes. The same
    // blob with count 3 needs 28 and fails with overflow_message.
    if (static_cast<uint64_t>(size) < need) return make_error(overflow_message);
    // The vector is allocated only after the length check, so a huge count in a short blob cannot
    // cause a huge allocation.
    std::vector<T> out(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) out[i] = get_le<T>(data + 4 + sizeof(T) * i);
    return out;
}

// Binds the nineteen values of one record, in column order.
Status bind_row(Statement& st, const CachedAudioFile& f) {
    std::vector<uint8_t> tokens = encode_tokens_blob(f.fingerprint_tokens);
    std::vector<uint8_t> positions = encode_positions_blob(f.fingerprint_positions);
    Status s;
    // Keeps the first failing status and ignores later ones, while all nineteen binds still run.
    auto chain = [&](Status next) {
        if (s && !next) s = std::move(next);
    };
    chain(st.bind_text(1, f.file_path));
    chain(st.bind_text(2, f.file_name));
    chain(st.bind_int64(3, static_cast<int64_t>(f.file_size)));
    chain(st.bind_int64(4, static_cast<int64_t>(f.last_modified)));
    chain(st.bind_double(5, f.duration));
    chain(st.bind_text(6, f.format));
    chain(st.bind_int64(7, static_cast<int64_t>(f.bitrate)));
    chain(st.bind_text(8, f.tags.title));
    chain(st.bind_text(9, f.tags.artist));
    chain(st.bind_text(10, f.tags.album));
    chain(st.bind_text(11, f.tags.year));
    chain(st.bind_text(12, f.tags.track_number));
    chain(st.bind_text(13, f.tags.genre));
    chain(st.bind_text(14, f.tags.album_artist));
    // Stored as 0 or 1. The loader treats any nonzero integer as true.
    chain(st.bind_int64(15, f.has_artwork ? 1 : 0));
    chain(st.bind_blob(16, tokens.data(), tokens.size()));
    chain(st.bind_blob(17, positions.data(), positions.size()));
    chain(st.bind_double(18, static_cast<double>(f.rms_loudness)));
    chain(st.bind_text(19, f.waveform_peaks));
    return s;
}

// SQLITE_ROW is also accepted as success. Any other code becomes the connection's current error
// message.
Status step_done(Statement& st) {
    int rc = st.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return make_error(sqlite_message(st.db()));
    return {};
}

// Invalid UTF-8 is replaced by a quoted placeholder, so the debug text stays valid text.
void append_debug_string(std::string& out, const std::string& s) {
    if (is_valid_utf8(s)) {
        append_json_string(out, s);
    } else {
        out += "\"<invalid UTF-8>\"";
    }
}

// NaN and the infinities are named here before format_f64 sees them.
std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return format_f64(v);
}

}  // namespace

std::string debug_text(const CachedAudioFile& f) {
    std::string o = "CachedAudioFile { file_path: ";
    append_debug_string(o, f.file_path);
    o += ", file_name: ";
    append_debug_string(o, f.file_name);
    o += ", file_size: " + std::to_string(f.file_size);
    o += ", last_modified: " + std::to_string(f.last_modified);
    o += ", duration: " + debug_float(f.duration);
    o += ", format: ";
    append_debug_string(o, f.format);
    o += ", bitrate: " + std::to_string(f.bitrate);
    // Tags are printed in this fixed order, title through album_artist, which matches the struct's
    // declared order.
    const std::pair<const char*, const std::string*> tags[] = {
        {"title", &f.tags.title}, {"artist", &f.tags.artist}, {"album", &f.tags.album}, {"year", &f.tags.year},
        {"track_number", &f.tags.track_number}, {"genre", &f.tags.genre}, {"album_artist", &f.tags.album_artist}};
    for (const auto& [name, value] : tags) {
        o += ", ";
        o += name;
        o += ": ";
        append_debug_string(o, *value);
    }
    o += std::string(", has_artwork: ") + (f.has_artwork ? "true" : "false");
    o += ", fingerprint_tokens: [";
    for (size_t i = 0; i < f.fingerprint_tokens.size(); ++i) {
        if (i) o += ", ";
        o += std::to_string(f.fingerprint_tokens[i]);
    }
    o += "], fingerprint_positions: [";
    for (size_t i = 0; i < f.fingerprint_positions.size(); ++i) {
        if (i) o += ", ";
        o += std::to_string(f.fingerprint_positions[i]);
    }
    o += "], rms_loudness: ";
    // Finite values use single-precision formatting; non-finite ones reuse the labels of
    // debug_float.
    if (std::isfinite(f.rms_loudness)) {
        o += format_f32(f.rms_loudness);
    } else {
        o += debug_float(f.rms_loudness);
    }
    o += ", waveform_peaks: ";
    append_debug_string(o, f.waveform_peaks);
    o += " }";
    return o;
}

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The count can be negative for times before 1970. It is clamped here because casting a
    // negative count straight to uint64_t would wrap to a huge value.
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint64_t unix_millis(std::filesystem::file_time_type t) {
    // Converts from the file clock's epoch to system_clock, so both overloads compare on the same
    // scale.
    return unix_millis(std::chrono::file_clock::to_sys(t));
}

std::vector<uint8_t> encode_tokens_blob(const std::vector<uint64_t>& tokens) {
    std::vector<uint8_t> out;
    // Reserves the exact final size: for example, 3 tokens give 4 + 24 = 28 bytes.
    out.reserve(4 + 8 * tokens.size());
    put_le<uint32_t>(out, static_cast<uint32_t>(tokens.size()));
    for (uint64_t t : tokens) put_le<uint64_t>(out, t);
    return out;
}

std::vector<uint8_t> encode_positions_blob(const std::vector<uint32_t>& positions) {
    std::vector<uint8_t> out;
    // Reserves 4 + 4n bytes: for example, 3 positions give 16 bytes.
    out.reserve(4 + 4 * positions.size());
    put_le<uint32_t>(out, static_cast<uint32_t>(positions.size()));
    for (uint32_t p : positions) put_le<uint32_t>(out, p);
    return out;
}

Result<std::vector<uint64_t>> decode_tokens_blob(const uint8_t* data, size_t size) {
    return decode_blob<uint64_t>(data, size, "Buffer overflow parsing tokens");
}

Result<std::vector<uint32_t>> decode_positions_blob(const uint8_t* data, size_t size) {
    return decode_blob<uint32_t>(data, size, "Buffer overflow parsing positions");
}

Result<std::optional<CachedAudioFile>> load_cached_file(DbManager& db, std::string_view path, uint64_t size,
                                                         uint64_t modified_ms) {
    // The lock is held to the end, covering the column reads and blob pointers, which belong to
    // this connection's statement.
    std::lock_guard lock(db.connection->mutex);
    auto st = Statement::prepare(db.connection->db, kSelectRow);
    if (!st) return std::move(st).take_error();
    if (auto s = st->bind_text(1, path); !s) return std::move(s).take_error();
    int rc = st->step();
    // No row for the path is a miss, not an error.
    if (rc == SQLITE_DONE) return std::optional<CachedAudioFile>();
    if (rc != SQLITE_ROW) return make_error(sqlite_message(db.connection->db));

    auto stored_size = read_integer(*st, kFileSize);
    if (!stored_size) return std::move(stored_size).take_error();
    // Size is compared first, so a size mismatch misses before the time or the blobs are read.
    if (static_cast<uint64_t>(*stored_size) != size) return std::optional<CachedAudioFile>();

    auto stored_time = read_integer(*st, kLastModified);
    if (!stored_time) return std::move(stored_time).take_error();
    uint64_t stored_ms = static_cast<uint64_t>(*stored_time);
    // Takes the absolute difference without signed arithmetic. With stored 10000 and modified
    // 12999, the gap is 2999 and the row is served; with modified 13000 it misses.
    uint64_t apart = stored_ms > modified_ms ? stored_ms - modified_ms : modified_ms - stored_ms;
    if (apart >= kModifiedToleranceMs) return std::optional<CachedAudioFile>();

    // Fingerprint columns of any other storage class, NULL included, are a miss, not an error, so
    // the caller analyses the file again.
    if (st->column_type(kTokenBlob) != SQLITE_BLOB || st->column_type(kPositionBlob) != SQLITE_BLOB) {
        return std::optional<CachedAudioFile>();
    }
    auto blob = [&](int i) { return static_cast<const uint8_t*>(st->column_blob(i)); };
    auto blob_size = [&](int i) { return static_cast<size_t>(st->column_bytes(i)); };
    auto tokens = decode_tokens_blob(blob(kTokenBlob), blob_size(kTokenBlob));
    // A blob that fails to decode is likewise a miss rather than an error.
    if (!tokens) return std::optional<CachedAudioFile>();
    auto positions = decode_positions_blob(blob(kPositionBlob), blob_size(kPositionBlob));
    if (!positions) return std::optional<CachedAudioFile>();
    // Grouping reads one position per token: a row whose counts differ is damaged.
    if (tokens->empty() || tokens->size() != positions->size()) return std::optional<CachedAudioFile>();

    CachedAudioFile f;
    auto take_text = [&](int i, std::string& into) -> Status {
        auto r = read_text(*st, i);
        if (!r) return std::move(r).take_error();
        into = std::move(r).value();
        return {};
    };
    // These eight text columns are required: any bad one fails the whole load with an error.
    for (auto [i, into] : {std::pair{int(kFilePath), &f.file_path}, std::pair{int(kFileName), &f.file_name},
                           std::pair{int(kFormat), &f.format}, std::pair{int(kTitle), &f.tags.title},
                           std::pair{int(kArtist), &f.tags.artist}, std::pair{int(kAlbum), &f.tags.album},
                           std::pair{int(kYear), &f.tags.year}, std::pair{int(kTrackNumber), &f.tags.track_number}}) {
        if (auto s = take_text(i, *into); !s) return std::move(s).take_error();
    }
    auto duration = read_real(*st, kDuration);
    if (!duration) return std::move(duration).take_error();
    auto bitrate = read_integer(*st, kBitrate);
    if (!bitrate) return std::move(bitrate).take_error();
    // Range check before the narrowing cast. A negative or too-large stored value is an error, not
    // a wrapped bitrate.
    if (*bitrate < 0 || *bitrate > int64_t{std::numeric_limits<uint32_t>::max()}) {
        return make_error("Out of range integral type conversion attempted on column " +
                          std::to_string(int(kBitrate)) + ", name \"Bitrate\"");
    }
    auto rms = read_real(*st, kRmsLoudness);
    if (!rms) return std::move(rms).take_error();

    f.tags.genre = text_or_empty(*st, kGenre);
    f.tags.album_artist = text_or_empty(*st, kAlbumArtist);
    f.waveform_peaks = text_or_empty(*st, kWaveformPeaks);
    // A NULL or non-integer HasArtwork reads as false.
    f.has_artwork = st->column_type(kHasArtwork) == SQLITE_INTEGER && st->column_int64(kHasArtwork) != 0;

    // size equals the stored size, as checked above. last_modified keeps the stored time, which
    // may differ from the caller's by up to 2999 ms.
    f.file_size = size;
    f.last_modified = stored_ms;
    f.duration = *duration;
    f.bitrate = static_cast<uint32_t>(*bitrate);
    // The stored double is narrowed to float.
    f.rms_loudness = static_cast<float>(*rms);
    f.fingerprint_tokens = std::move(tokens).value();
    f.fingerprint_positions = std::move(positions).value();
    return std::optional<CachedAudioFile>(std::move(f));
}

Result<std::optional<CachedAudioFile>> load_cached_file(DbManager& db, std::string_view path, uint64_t size,
                                                         std::chrono::system_clock::time_point modified) {
    // Converts to milliseconds with unix_millis and delegates.
    return load_cached_file(db, path, size, unix_millis(modified));
}

Result<std::optional<CachedAudioFile>> load_cached_file(DbManager& db, std::string_view path, uint64_t size,
                                                         std::filesystem::file_time_type modified) {
    return load_cached_file(db, path, size, unix_millis(modified));
}

// Runs as one statement in autocommit mode, with no explicit transaction. Every failure gets the
// "Failed to save file: " prefix.
Status store_cached_file(DbManager& db, const CachedAudioFile& file) {
    std::lock_guard lock(db.connection->mutex);
    auto st = Statement::prepare(db.connection->db, kWriteRow);
    if (!st) return make_error("Failed to save file: " + st.error());
    if (auto s = bind_row(*st, file); !s) return make_error("Failed to save file: " + s.error());
    if (auto s = step_done(*st); !s) return make_error("Failed to save file: " + s.error());
    return {};
}

Status store_cached_batch(DbManager& db, std::vector<CachedAudioFile> files) {
    std::vector<CachedAudioFile> batch = std::move(files);
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    // With a deferred begin, the write lock is taken at the first INSERT. An empty batch just
    // begins and commits. A failure to begin is returned as is, with no rollback.
    if (auto s = sqlite_exec(conn, "BEGIN DEFERRED"); !s) return s;

    auto write_all = [&]() -> Status {
        auto st = Statement::prepare(conn, kWriteRow);
        if (!st) return std::move(st).take_error();
        for (const CachedAudioFile& f : batch) {
            if (auto s = bind_row(*st, f); !s) return s;
            if (auto s = step_done(*st); !s) return s;
            // Resets the statement so it can step again. Old bindings need no clearing, since
            // bind_row rebinds all nineteen parameters.
            st->reset();
        }
        return {};
    };
    Status s = write_all();
    // Commits only when every row was written.
    if (s) s = sqlite_exec(conn, "COMMIT");
    if (!s) {
        // SQLite can end a transaction by itself on some errors, so ROLLBACK is sent only while a
        // transaction is still open. Its own result is ignored so that the first error is
        // returned.
        if (sqlite3_get_autocommit(conn) == 0) (void)sqlite_exec(conn, "ROLLBACK");
        return s;
    }
    return {};
}

}  // namespace kl
