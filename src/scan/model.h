// The records a scan takes in and gives back. The comments name each field's key in the
// page's JSON (written by api/scan_codecs).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/tags.h"

namespace kl {

// The eleven settings sent whole with every scan. Declared order is the array form's order.
struct ScanSettings {
    double similarity_threshold = 0;         // similarityThreshold (percent)
    uint64_t min_matching_tokens = 0;        // minMatchingTokens
    double max_duration_difference_pct = 0;  // maxDurationDifferencePct
    double min_duration_seconds = 0;         // minDurationSeconds
    uint64_t max_threads = 0;                // maxThreads (0 = automatic)
    std::vector<std::string> included_formats;  // includedFormats (lower-case, no dot)
    double max_duration_seconds = 0;         // maxDurationSeconds
    uint64_t token_cap = 0;                  // tokenCap
    uint64_t peaks_per_frame = 0;            // peaksPerFrame
    float peak_min_magnitude = 0;            // peakMinMagnitude
    float silence_threshold = 0;             // silenceThreshold
};

// One member of a duplicate group. The file details are those of a cached file
// (without its fingerprint), plus the two group fields.
struct DuplicateFileInfo {
    std::string file_path;     // filePath
    std::string file_name;     // fileName
    int64_t file_size = 0;     // fileSize
    double duration = 0;       // duration (seconds)
    std::string format;        // format
    uint32_t bitrate = 0;      // bitrate (kbit/s, 0 when unknown)
    Tags tags;                 // title, artist, album, year, trackNumber, genre, albumArtist
    bool has_artwork = false;  // hasArtwork
    double similarity_to_pivot = 0;        // similarityToPivot (percent, 100 for the pivot)
    bool is_selected_for_deletion = false;  // isSelectedForDeletion
    int64_t last_modified = 0;  // lastModified (ms since 1970)
    float rms_loudness = 0;     // rmsLoudness
    std::string waveform_peaks;  // waveformPeaks
};

// One group of duplicates, the pivot first.
struct DuplicateGroup {
    std::vector<DuplicateFileInfo> files;
};

inline constexpr const char* kStatusHealthy = "Healthy";
inline constexpr const char* kStatusDuplicate = "Duplicate";
inline constexpr const char* kStatusExactDuplicate = "Exact Duplicate";
inline constexpr const char* kStatusCorrupted = "Corrupted";

// One scanned file with its status.
struct ScannedFileInfo {
    std::string file_path;    // filePath
    std::string format;       // format
    int64_t file_size = 0;    // fileSize
    uint32_t bitrate = 0;     // bitrate
    double duration = 0;      // duration
    int64_t last_modified = 0;  // lastModified
    std::string status;       // status: one of the four texts above
};

// Byte-identical files: the XXH64 of the content as 16 upper-case hex digits, and the
// records of the files other than the kept one.
struct ExactDuplicateGroup {
    std::string hash;
    std::vector<ScannedFileInfo> files;
};

// The answer of start_scan.
struct ScanResult {
    std::vector<DuplicateGroup> duplicate_groups;            // exact groups first, then acoustic
    std::vector<ExactDuplicateGroup> exact_duplicate_groups;
    std::vector<ScannedFileInfo> scanned_files;
    double execution_velocity = 0;  // processed files per minute
};

// (path, error text) of each file that failed or was skipped, in order.
using ScanFailureList = std::vector<std::pair<std::string, std::string>>;

}  // namespace kl
