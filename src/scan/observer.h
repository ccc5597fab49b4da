// What a scan tells while it runs, as plain records, and the observer it tells them to.
// The engine never names events or writes JSON: api/scan_events turns these into the
// page's events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kl {

enum class ScanPhase { ScanningDirectories = 0, Fingerprinting = 1, Comparing = 2, Completed = 3, Cancelled = 4 };

// The stage of a scan, two counters, a line of text and the number of groups.
struct ScanProgress {
    ScanPhase phase = ScanPhase::ScanningDirectories;
    uint64_t total_files = 0;      // totalFiles
    uint64_t files_processed = 0;  // filesProcessed
    std::string current_file;      // currentFile: a path or a stage message
    uint64_t groups_found = 0;     // groupsFound
};

// One file recorded by the fingerprint stage: file name, extension, whole milliseconds
// spent (0 for a file served by the cache) and the size of its two fingerprint blobs in KiB.
struct LedgerTick {
    std::string filename;
    std::string ext;
    uint32_t ms = 0;
    float size_kb = 0;
};

struct DiskInfo {
    std::string name;
    std::string mount_point;
    std::string kind;  // "HDD", "SSD" or "Unknown"
};

// One sample of the machine while a scan runs.
struct TelemetryTick {
    float cpu_usage = 0.0f;
    float process_cpu = 0.0f;
    uint64_t ram_used_mb = 0;
    uint64_t ram_total_mb = 0;
    uint64_t system_ram_used_mb = 0;
    uint32_t process_threads = 0;
    float disk_read_mbs = 0.0f;
    float disk_write_mbs = 0.0f;
    float net_recv_kbs = 0.0f;
    float net_sent_kbs = 0.0f;
    std::vector<DiskInfo> disks;
};

// Called from any of the scan's threads, several at once, and possibly by threads left
// running after the scan returned: it is shared with them, so it lives as long as they do.
class ScanObserver {
public:
    virtual ~ScanObserver() = default;
    virtual void progress(const ScanProgress& p) = 0;
    virtual void ledger_tick(const LedgerTick& t) = 0;
    virtual void telemetry(const TelemetryTick& t) = 0;
};

}  // namespace kl
