// The scan driver: announce, walk the folders, build the file set (optionally through
// the exact-duplicate pass), fingerprint and compare, report, and assemble the result.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/dsp.h"
#include "commands/scan_records.h"
#include "commands/scan_report.h"
#include "lib/app.h"
#include "lib/cancel_signal.h"
#include "lib/result.h"
#include "lib/storage.h"

namespace kl {

// ---- Directory walk and file identity ----

// The extensions the walker knows (lower case, without the dot).
const std::unordered_set<std::string>& supported_audio_extensions();

// The file's extension as written: the text after the last dot of the last component;
// none when the name has no dot or its only dot is the first character.
std::optional<std::string> path_extension(const std::string& path);
// The last path component; nullopt when there is none.
std::optional<std::string> path_file_name(const std::string& path);

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity& id) const noexcept {
        return std::hash<uint64_t>()(id.device * 0x9E3779B97F4A7C15ull ^ id.inode);
    }
};

using FileIdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

// One walked root: the root as passed and its audio files, sorted byte-wise, unique.
struct RootFileList {
    std::string root;
    std::vector<std::string> files;
};

// What one run's walks share: the identities of files met so far, the folders already
// walked (a folder reached again through a link, a repeated root or a loop back to an
// ancestor is not walked twice), the cancel signal, the pause flag, and the audio files
// whose path is not valid UTF-8 (they cannot be named in the result without naming some
// other file, so they are reported as skipped instead).
struct WalkContext {
    CancelReceiver cancel;
    std::shared_ptr<std::atomic<bool>> paused;
    FileIdentitySet identities;
    FileIdentitySet folders;
    ScanFailureList unnamed;  // (path with bytes escaped as \xNN, reason)
};

inline constexpr const char* kInvalidNameReason = "File name is not valid UTF-8; the file was not scanned";

// Walks one root: links followed, a file met twice listed once, extensions filtered by
// `included_formats`. Nothing when the root cannot be reached. A cancel stops the walk
// and keeps what was found.
std::optional<RootFileList> walk_root(const std::string& root, const std::vector<std::string>& included_formats,
                                      WalkContext& ctx);

// A byte string as readable UTF-8: valid sequences unchanged, any other byte as \xNN.
std::string escape_invalid_utf8(const std::string& bytes);

// ---- Exact-duplicate pass ----

// The XXH64 value as sixteen upper-case hexadecimal digits.
std::string xxh64_hex(uint64_t h);

// For each path its size (0 when its metadata fails), in input order, on the current pool.
std::vector<std::pair<std::string, uint64_t>> collect_path_sizes(const std::vector<std::string>& paths);

// For each path (hash, path), or nothing when it was skipped (cancelled, open or read
// failure), in input order, on the current pool, reading `buffer_size` bytes at a time.
std::vector<std::optional<std::pair<uint64_t, std::string>>> hash_file_contents(const std::vector<std::string>& paths,
                                                                               const CancelReceiver& cancel,
                                                                               size_t buffer_size);

struct ExactPassOutput {
    std::unordered_set<std::string> file_set;  // the files that go on
    std::vector<ExactDuplicateGroup> exact_groups;
    std::vector<DuplicateGroup> duplicate_groups;  // one per exact group, kept file first
};

// Size buckets, then XXH64 (seed 0) of files sharing a size, on a pool of
// `profile.threads` threads. Groups come out ordered by their kept (byte-wise first)
// path. The error is the pool's, when it cannot be built.
Status run_exact_pass(const std::vector<std::string>& merged, const CancelReceiver& cancel,
                      const StorageProfile& profile, ExactPassOutput& out);

// Size and modification time (ms since 1970, 0 before 1970) of a path, links followed.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified_ms = 0;
};
std::optional<FileStamp> file_stamp(const std::string& path);

// ---- The driver ----

struct ScanInputs {
    DbManager database;
    std::vector<std::string> directories;
    ScanSettings settings;
    CancelReceiver cancel;
    std::shared_ptr<std::atomic<bool>> paused;
    std::filesystem::path desktop;
    std::filesystem::path local_data;  // received and released; nothing is stored there
    bool quick_scan = false;
    bool deep_scan = false;
    bool ai_scan = false;
    const AppHandle* app = nullptr;
};

// One scan, on the calling (blocking-pool) thread. A cancel is not an error: it gives a
// normal, possibly empty, result. The only error is the exact pass's pool failure.
Result<ScanResult> run_scan(ScanInputs in);

}  // namespace kl
