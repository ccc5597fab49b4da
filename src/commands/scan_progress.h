// "scan-progress" events: the stage of a scan, two counters, a line of text and the
// number of groups. The driver, the fingerprint workers and the comparison workers all
// emit through emit_scan_progress.
#pragma once

#include <cstdint>
#include <string>

#include "lib/app.h"

namespace kl {

enum class ScanPhase { ScanningDirectories = 0, Fingerprinting = 1, Comparing = 2, Completed = 3, Cancelled = 4 };

const char* scan_phase_name(ScanPhase p);

struct ScanProgress {
    ScanPhase phase = ScanPhase::ScanningDirectories;
    uint64_t total_files = 0;      // totalFiles
    uint64_t files_processed = 0;  // filesProcessed
    std::string current_file;      // currentFile: a path or a stage message
    uint64_t groups_found = 0;     // groupsFound
};

inline constexpr const char* kScanProgressEvent = "scan-progress";

// The compact payload, keys in field order.
std::string scan_progress_json(const ScanProgress& p);

// Emits the event to every web view; a failure to deliver is ignored.
void emit_scan_progress(const AppHandle& app, ScanProgress p);

}  // namespace kl
