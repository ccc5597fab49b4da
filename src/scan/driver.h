// The scan driver: announce, walk the folders, build the file set (optionally through
// the exact-duplicate pass), fingerprint and compare, report, and assemble the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/scan_control.h"
#include "platform/storage_profile.h"
#include "scan/model.h"
#include "scan/observer.h"
#include "scan/stage_times.h"
#include "store/database.h"

namespace kl {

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
    std::shared_ptr<ScanObserver> observer;  // none: nothing is told
    // The storage profile of this run; none: the process's own (probed once).
    std::optional<StorageProfile> profile;
    // The decode budget of the fingerprint stage in bytes; 0: default_decode_budget().
    uint64_t decode_budget_bytes = 0;
    // Filled with the stage times of the run when given.
    std::shared_ptr<ScanStageTimes> times;
};

// One scan, on the calling (blocking-pool) thread. A cancel is not an error: it gives a
// normal, possibly empty, result. The only error is the exact pass's pool failure.
Result<ScanResult> run_scan(ScanInputs in);

}  // namespace kl
