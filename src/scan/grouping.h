// Duplicate grouping: pairs of files whose fingerprints agree after the best time offset,
// within duration and similarity limits, grouped around a pivot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/scan_control.h"
#include "scan/model.h"
#include "scan/observer.h"
#include "store/fingerprint_cache.h"

namespace kl {

// Offsets (position in the first file minus position in the second) that may vote, and
// the offsets a best match may lie at.
inline constexpr int64_t kVoteWindow = 500;
inline constexpr int64_t kOffsetWindow = 80;

// The duration test of a candidate pair: the larger duration D (a NaN is ignored); when D > 0
// the difference in percent of D may not exceed the smaller of max_pct and the tier
// (5 below 5 minutes, 3 up to 30 minutes, 1 beyond).
bool durations_compatible(double a, double b, double max_pct);
// The shared-token count a pair needs: min_matching per five minutes of the longer file
// once that is above ten minutes (32-bit arithmetic), else min_matching.
uint64_t required_matches(double a, double b, uint64_t min_matching);

struct Match {
    size_t other = 0;         // file index of the partner
    double similarity = 0.0;  // percent, as scored when the pair was accepted
};

struct TokenIndex;    // inverted index: token -> (file, position) postings, in duration order
struct CompareShared; // the file list and what is derived from it, read-only once built
struct MatchMap;      // accepted pairs per file path, behind a mutex
struct WorkerGate;    // start gate of one grouping run

// What one comparison thread gets. Everything shared is reference counted, so a thread
// left running after a cancel keeps what it reads alive until it stops.
struct CompareWorkerContext {
    std::shared_ptr<ScanObserver> observer;  // none: nothing is told
    std::shared_ptr<const CompareShared> shared;
    std::shared_ptr<const TokenIndex> index;
    std::shared_ptr<MatchMap> matches;
    std::shared_ptr<std::atomic<uint64_t>> processed;
    std::shared_ptr<WorkerGate> gate;
    std::shared_ptr<const ScanControl> control;
    uint64_t worker_index = 0;  // k; the worker count W is fixed by the gate before work starts
    double similarity_threshold = 0;
    uint64_t min_matching_tokens = 0;
    double max_duration_difference_pct = 0;
};

// Body of one comparison thread: processes every W-th file, votes for offsets against the
// files it shares tokens with, records accepted pairs and emits one "scan-progress" event
// (phase Comparing) per processed file. Stops at the next file or candidate after a cancel.
void compare_worker(CompareWorkerContext ctx);

// The comparison stage of a scan: groups are the connected components (two files or more)
// of the accepted pairs, the earliest file of the list as pivot, members in breadth-first
// order (partners in file-list order), each re-scored against the pivot. Runs
// settings.max_threads comparison threads (one when 0); never fails. On a cancel it stops
// waiting at once, leaves the threads to finish alone and groups what was recorded.
std::vector<DuplicateGroup> group_duplicates(std::vector<CachedAudioFile> files, const ScanSettings& settings,
                                             std::shared_ptr<const ScanControl> control,
                                             std::shared_ptr<ScanObserver> observer);

}  // namespace kl
