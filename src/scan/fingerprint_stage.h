// The fingerprint stage: per root, worker threads take the root's files from a queue
// ordered by size, serve each from the fingerprint cache or decode and fingerprint it,
// queue new cache rows in batches of 100, and report every file in the ledger and in
// the progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/scan_control.h"
#include "platform/storage_profile.h"
#include "scan/decode_budget.h"
#include "scan/model.h"
#include "scan/observer.h"
#include "scan/walk.h"
#include "store/database.h"
#include "store/fingerprint_cache.h"

namespace kl {

inline constexpr size_t kWorkerStackBytes = 2 * 1024 * 1024;
inline constexpr size_t kCacheBatchRows = 100;

// Fingerprint workers per root: one on a rotating disk; on a solid-state disk
// `max_threads`, or when that is 0 the profile's processor count less two, at least one.
uint64_t fingerprint_worker_count(const StorageProfile& profile, uint64_t max_threads);

struct ScanFailureShare {
    std::mutex mutex;
    ScanFailureList list;
};

struct FingerprintStageInputs {
    DbManager database;  // without a connection nothing is looked up or written
    ScanSettings settings;
    std::shared_ptr<ScanControl> control;
    std::shared_ptr<ScanObserver> observer;  // none: nothing is told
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
    double pause_seconds = 0;      // wall time of the pause before comparing
    // Seconds the workers spent on files, summed over them (a worker left running after
    // a cancel adds its file later).
    std::shared_ptr<std::atomic<uint64_t>> busy_ns = std::make_shared<std::atomic<uint64_t>>(0);

    ScanFailureList failure_list() const;
};

// Fingerprints the `file_set` members root by root (roots in order), flushes the pending
// cache rows, takes the results and announces the comparison ("Comparing Audio Waves...",
// then 150 ms). A thread that cannot be started is done without: the ones that started
// share the queue, and with none the driver's thread works the queue itself.
FingerprintStageOutcome run_fingerprint_stage(const std::vector<RootFileList>& roots,
                                              const std::unordered_set<std::string>& file_set,
                                              const FingerprintStageInputs& in);

}  // namespace kl
