/*
 * Turns a scan progress record into the compact JSON payload of the scan-progress event and emits
 * it.
 */
#include "commands/scan_progress.h"

#include "lib/json_writer.h"

namespace kl {

// Each name matches its enumerator, so the payload spells the phase out rather than giving its
// number.
const char* scan_phase_name(ScanPhase p) {
    switch (p) {
        case ScanPhase::ScanningDirectories: return "ScanningDirectories";
        case ScanPhase::Fingerprinting: return "Fingerprinting";
        case ScanPhase::Comparing: return "Comparing";
        case ScanPhase::Completed: return "Completed";
        case ScanPhase::Cancelled: return "Cancelled";
    }
    // A value outside the enum is reported as Cancelled.
    return "Cancelled";
}

std::string scan_progress_json(const ScanProgress& p) {
    std::string out;
    JsonWriter(out)
        .begin_object()
        .field("phase", scan_phase_name(p.phase))
        .field("totalFiles", p.total_files)
        .field("filesProcessed", p.files_processed)
        .field("currentFile", p.current_file)
        .field("groupsFound", p.groups_found)
        .end_object();
    return out;
}

void emit_scan_progress(const AppHandle& app, ScanProgress p) {
    (void)app.emit(kScanProgressEvent, scan_progress_json(p));
}

}  // namespace kl
