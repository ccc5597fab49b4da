// A scan session: the one running scan of the process, started, paused and cancelled
// through the slot that holds its control.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/scan_control.h"
#include "scan/model.h"
#include "scan/observer.h"
#include "store/database.h"

namespace kl {

// The running scan's control; a scan counts as running exactly while the slot holds one.
struct ActiveScanSlot {
    std::mutex mutex;
    std::shared_ptr<ScanControl> control;
};

// Shared state registered at set-up.
struct ScanState {
    std::shared_ptr<ActiveScanSlot> active_scan = std::make_shared<ActiveScanSlot>();
};

// What start_scan asks for.
struct ScanRequest {
    std::vector<std::string> directories;
    ScanSettings settings;
    bool quick_scan = false;
    bool deep_scan = false;
    bool ai_scan = false;
};

// One start_scan between taking its arguments and answering: cancels a scan still
// running, installs this scan's control (not paused), starts the telemetry thread (it
// stops when the scan is cancelled), resolves the data and Desktop folders, runs the
// driver on a blocking thread, writes the JSON scan log when the driver answered a
// result, and cancels and withdraws its own control again.
Result<ScanResult> run_scan_session(ScanState& state, const DbManager& db, std::shared_ptr<ScanObserver> observer,
                                    ScanRequest request);

// Pauses or resumes the running scan, if any, and prints the toggle line.
void pause_scan(ScanState& state, bool pause);
// Takes the running scan's control out and cancels it.
void cancel_scan(ScanState& state);
// The same for a caller that holds the slot's mutex.
void take_and_cancel(ActiveScanSlot& slot);

}  // namespace kl
