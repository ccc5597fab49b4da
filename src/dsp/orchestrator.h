// The scan driver: announce, walk the folders, build the file set (optionally through
// the exact-duplicate pass), fingerprint and compare, report, and assemble the result.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/fingerprint_cache.h"
#include "commands/dsp.h"
#include "commands/scan_records.h"
#include "commands/scan_report.h"
#include "lib/app.h"
#include "lib/result.h"
#include "lib/scan_control.h"
#include "lib/storage.h"
#include "lib/utf8.h"

namespace kl {

// ---- Record helpers shared by the stages ----

struct AudioProperties;

std::string ascii_upper(std::string s);
// A duration that a record can carry: finite and above zero.
inline bool usable_duration(double d) { return d > 0.0 && d < std::numeric_limits<double>::infinity(); }
// Copies duration, bit rate, the seven tags and the artwork flag from the properties.
void copy_properties(const AudioProperties& props, CachedAudioFile& rec);
void copy_properties(const AudioProperties& props, DuplicateFileInfo& rec);

// ---- Directory walk and file identity ----

// The extensions the walker knows (lower case, without the dot).
const std::unordered_set<std::string>& supported_audio_extensions();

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
// ancestor is not walked twice), the scan's control, and the audio files
// whose path is not valid UTF-8 (they cannot be named in the result without naming some
// other file, so they are reported as skipped instead).
struct WalkContext {
    const ScanControl& control;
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

// ---- Exact-duplicate pass ----

// The XXH64 value as sixteen upper-case hexadecimal digits.
std::string xxh64_hex(uint64_t h);

// For each path its size (0 when its metadata fails), in input order, on the current pool.
std::vector<std::pair<std::string, uint64_t>> collect_path_sizes(const std::vector<std::string>& paths);

// For each path (hash, path), or nothing when it was skipped (cancelled, open or read
// failure), in input order, on the current pool, reading `buffer_size` bytes at a time.
std::vector<std::optional<std::pair<uint64_t, std::string>>> hash_file_contents(const std::vector<std::string>& paths,
                                                                               const ScanControl& control,
                                                                               size_t buffer_size);

struct ExactPassOutput {
    std::unordered_set<std::string> file_set;  // the files that go on
    std::vector<ExactDuplicateGroup> exact_groups;
    std::vector<DuplicateGroup> duplicate_groups;  // one per exact group, kept file first
};

// Size buckets, then XXH64 (seed 0) of files sharing a size, on a pool of
// `profile.threads` threads. Groups come out ordered by their kept (byte-wise first)
// path. The error is the pool's, when it cannot be built.
Status run_exact_pass(const std::vector<std::string>& merged, const ScanControl& control,
                      const StorageProfile& profile, ExactPassOutput& out);

// Size and modification time (ms since 1970, 0 before 1970) of a path, links followed.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified_ms = 0;
};
std::optional<FileStamp> file_stamp(const std::string& path);

// ---- Fingerprint stage ----

inline constexpr size_t kWorkerStackBytes = 2 * 1024 * 1024;
inline constexpr size_t kCacheBatchRows = 100;
inline constexpr const char* kLedgerTickEvent = "kestralune-ledger-tick";

// Fingerprint workers per root: one on a rotating disk; on a solid-state disk
// `max_threads`, or when that is 0 the profile's processor count less two, at least one.
uint64_t fingerprint_worker_count(const StorageProfile& profile, uint64_t max_threads);

// A root's queue: the root's files that are in `file_set`, largest first; equal sizes
// keep their byte-wise order. A file whose size cannot be read counts as 0 bytes.
std::vector<std::string> fingerprint_queue_order(const RootFileList& root,
                                                 const std::unordered_set<std::string>& file_set);

// The payload of one ledger tick: file name, extension, whole milliseconds spent (0 for
// a file served by the cache) and the size of its two fingerprint blobs in KiB.
struct LedgerTick {
    std::string filename;
    std::string ext;
    uint32_t ms = 0;
    float size_kb = 0;
};
std::string ledger_tick_json(const LedgerTick& t);

// Bound on the memory of whole-file decodes running at once. A decode holds the mono
// signal at its own rate, the 44100 Hz copy and the trimmed copy for a moment, so each is
// counted as kDecodeBytesPerSecond per second of audio. A worker waits until its file
// fits beside the decodes in flight; a file larger than the whole budget runs alone.
inline constexpr uint64_t kDecodeBytesPerSecond = 3ull * 44100 * sizeof(float);
// When neither the probe nor the cache knows the length, it is guessed from the file
// size as if the file were 128 kbit/s (an over-estimate for every lossless format).
inline constexpr uint64_t kGuessBytesPerSecond = 16000;
// The budget when none is given: half of the memory available when the stage starts,
// at least 512 MiB.
uint64_t default_decode_budget();
uint64_t decode_cost_bytes(std::optional<double> duration_secs, uint64_t file_size);

class DecodeBudget {
public:
    explicit DecodeBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}
    // Waits until `bytes` fit beside what is in flight, or nothing is in flight. False
    // when the scan is cancelled while waiting (nothing is then reserved).
    bool acquire(uint64_t bytes, const ScanControl& control);
    void release(uint64_t bytes);
    uint64_t limit() const { return limit_; }
    uint64_t in_flight() const;
    uint64_t peak() const;  // the most ever reserved at once

private:
    const uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    uint64_t in_flight_ = 0;
    uint64_t peak_ = 0;
};

struct ScanFailureShare {
    std::mutex mutex;
    ScanFailureList list;
};

struct FingerprintStageInputs {
    DbManager database;  // without a connection nothing is looked up or written
    ScanSettings settings;
    std::shared_ptr<ScanControl> control;
    const AppHandle* app = nullptr;
    StorageProfile profile{1, 1048576, false};
    std::shared_ptr<DecodeBudget> budget;  // none: default_decode_budget()
};

// What the stage hands back: the recorded files in completion order, taken when the
// last root ended (or was left after a cancel); the failures and the count of files
// taken, which workers left running after a cancel may still add to.
struct FingerprintStageOutcome {
    std::vector<CachedAudioFile> results;
    std::shared_ptr<ScanFailureShare> failures = std::make_shared<ScanFailureShare>();
    std::shared_ptr<std::atomic<uint64_t>> processed = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t workers = 0;          // the worker count of the stage
    uint64_t threads_started = 0;  // threads actually started, over all roots
    bool cancelled = false;        // the root loop was left on a cancel

    ScanFailureList failure_list() const;
};

// Fingerprints the `file_set` members root by root (roots in order), flushes the pending
// cache rows, takes the results and announces the comparison ("Comparing Audio Waves...",
// then 150 ms). A thread that cannot be started is done without: the ones that started
// share the queue, and with none the driver's thread works the queue itself.
FingerprintStageOutcome run_fingerprint_stage(const std::vector<RootFileList>& roots,
                                              const std::unordered_set<std::string>& file_set,
                                              const FingerprintStageInputs& in);

// ---- Member details ----

// Tags, duration, bit rate, loudness and waveform text of every member of every group,
// from a matching cache row or else from the tag reader and a decode (which writes a row
// without a fingerprint). Every failure leaves the member as it was.
void fill_member_details(DbManager& db, std::vector<DuplicateGroup>& groups);
// Duration and bit rate of every "Exact Duplicate" record whose duration is 0.
void fill_exact_durations(DbManager& db, std::vector<ScannedFileInfo>& files);

// ---- The driver ----

struct ScanInputs {
    DbManager database;
    std::vector<std::string> directories;
    ScanSettings settings;
    std::shared_ptr<ScanControl> control;
    std::filesystem::path desktop;
    std::filesystem::path local_data;  // received and released; nothing is stored there
    bool quick_scan = false;
    bool deep_scan = false;
    bool ai_scan = false;
    const AppHandle* app = nullptr;
    // The storage profile of this run; none: the process's own (probed once).
    std::optional<StorageProfile> profile;
    // The decode budget of the fingerprint stage in bytes; 0: default_decode_budget().
    uint64_t decode_budget_bytes = 0;
};

// One scan, on the calling (blocking-pool) thread. A cancel is not an error: it gives a
// normal, possibly empty, result. The only error is the exact pass's pool failure.
Result<ScanResult> run_scan(ScanInputs in);

}  // namespace kl
