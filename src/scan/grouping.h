// Duplicate grouping: pairs of files whose fingerprints agree after the best time offset,
// within duration and similarity limits, grouped around a pivot.
#pragma once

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

// The comparison stage of a scan: groups are the connected components (two files or more)
// of the accepted pairs, the earliest file of the list as pivot, members in breadth-first
// order (partners in file-list order), each re-scored against the pivot. Runs
// settings.max_threads comparison threads (one when 0), never more than there are files or
// twice the processors; never fails, and the groups do not depend on how many threads ran.
// On a cancel it stops waiting at once, leaves the threads to finish alone and groups what
// was recorded.
std::vector<DuplicateGroup> group_duplicates(std::vector<CachedAudioFile> files, const ScanSettings& settings,
                                             std::shared_ptr<const ScanControl> control,
                                             std::shared_ptr<ScanObserver> observer);

}  // namespace kl
