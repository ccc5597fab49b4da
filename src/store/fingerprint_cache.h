// The fingerprint cache: one AudioFiles row per analysed file, the two little-endian
// blob formats of a fingerprint, and the rule that decides when a stored row may stand
// for the file on disk. Every operation holds the DbManager lock from start to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/tags.h"
#include "store/database.h"

namespace kl {

// One analysed file: the cache row and the input of duplicate grouping.
struct CachedAudioFile {
    std::string file_path;                        // FilePath (the row key)
    std::string file_name;                        // FileName
    uint64_t file_size = 0;                       // FileSize (bytes)
    uint64_t last_modified = 0;                   // LastModified (ms since 1970, UTC)
    double duration = 0;                          // Duration (seconds)
    std::string format;                           // Format
    uint32_t bitrate = 0;                         // Bitrate (kbit/s)
    Tags tags;                                    // Title, Artist, Album, Year, TrackNumber, Genre, AlbumArtist
    bool has_artwork = false;                     // HasArtwork
    std::vector<uint64_t> fingerprint_tokens;     // fingerprint_blob
    std::vector<uint32_t> fingerprint_positions;  // fingerprint_positions
    float rms_loudness = 0;                       // RmsLoudness
    std::string waveform_peaks;                   // waveform_peaks
};

// "CachedAudioFile { file_path: \"...\", ... }", fields in declared order.
std::string debug_text(const CachedAudioFile& f);

// A row is served when its size equals the file's and the two modification times lie
// less than this many milliseconds apart.
inline constexpr uint64_t kModifiedToleranceMs = 3000;

// Whole milliseconds since 1970-01-01 UTC, truncated; a time before 1970 gives 0.
uint64_t unix_millis(std::chrono::system_clock::time_point t);
uint64_t unix_millis(std::filesystem::file_time_type t);

// Blob codecs. Encoded: a little-endian 32-bit count (the low 32 bits of the length),
// then the values, little-endian. Decoding ignores bytes after the values.
std::vector<uint8_t> encode_tokens_blob(const std::vector<uint64_t>& tokens);
std::vector<uint8_t> encode_positions_blob(const std::vector<uint32_t>& positions);
// Errors: "Buffer too short" (fewer than 4 bytes), "Buffer overflow parsing tokens".
Result<std::vector<uint64_t>> decode_tokens_blob(const uint8_t* data, size_t size);
// Errors: "Buffer too short", "Buffer overflow parsing positions".
Result<std::vector<uint32_t>> decode_positions_blob(const uint8_t* data, size_t size);

// The row of `path` when it stands for a file of this size and modification time;
// nothing on a miss (no row, other size, time 3000 ms or more apart, damaged blobs,
// no tokens, or token and position counts that differ). An unreadable required column
// or a database failure is an error text, which callers treat as a miss.
// The record carries file_size = size and the stored last_modified.
Result<std::optional<CachedAudioFile>> load_cached_file(DbManager& db, std::string_view path, uint64_t size,
                                                         uint64_t modified_ms);
Result<std::optional<CachedAudioFile>> load_cached_file(DbManager& db, std::string_view path, uint64_t size,
                                                         std::chrono::system_clock::time_point modified);
Result<std::optional<CachedAudioFile>> load_cached_file(DbManager& db, std::string_view path, uint64_t size,
                                                         std::filesystem::file_time_type modified);

// Writes (inserts or replaces) one row. Error: "Failed to save file: " and the cause.
Status store_cached_file(DbManager& db, const CachedAudioFile& file);

// Writes the rows in one deferred transaction with one prepared statement; the first
// failing row rolls the whole batch back. The error is the database's message alone.
Status store_cached_batch(DbManager& db, std::vector<CachedAudioFile> files);

}  // namespace kl
