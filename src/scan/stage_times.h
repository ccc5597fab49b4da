// Where the time of one scan goes: wall seconds per stage and how busy the fingerprint
// workers were. Filled when a caller asks for it (the scan benchmark); the scan itself
// never reads it.
#pragma once

#include <cstdint>

namespace kl {

struct ScanStageTimes {
    double walk = 0;            // the walk of every root
    double exact_pass = 0;      // sizes, hashes and exact groups
    double fingerprint = 0;     // queues, workers and the last cache rows, without the pause
    double pause = 0;           // the pause between announcing the comparison and starting it
    double grouping = 0;        // the comparison
    double records = 0;         // the text report and the scanned-file records
    double member_details = 0;  // member details and exact-duplicate durations
    uint64_t workers = 0;       // fingerprint workers per root
    double worker_busy = 0;     // seconds the workers spent on files, summed over them

    // The part of the workers' time spent on files (0 when nothing was fingerprinted).
    double busy_share() const {
        const double offered = fingerprint * static_cast<double>(workers);
        return offered > 0 ? worker_busy / offered : 0.0;
    }
};

}  // namespace kl
