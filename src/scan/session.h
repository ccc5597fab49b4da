// A scan session: the one running scan of the process, started, paused and cancelled
// through the slot that holds its control.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/scan_control.h"
#include "scan/model.h"
#include "scan/observer.h"
#include "store/database.h"

namespace kl {

struct ScanBoard;

// The running scan's control; a scan counts as running exactly while the slot holds one.
// Beside it, what that scan has told so far (none for a control put there by other means).
struct ActiveScanSlot {
    std::mutex mutex;
    std::shared_ptr<ScanControl> control;
    std::shared_ptr<ScanBoard> board;
};

// The per-user folders a scan uses, looked up once at set-up on the event-loop thread:
// the Desktop lookup is not safe from two scans' threads at once. An empty path comes
// with the lookup's error text.
struct ScanFolders {
    std::filesystem::path local_data;  // the application's own data folder
    std::string local_data_error;
    std::filesystem::path desktop;
    std::string desktop_error;
};
ScanFolders look_up_scan_folders();

// Shared state registered at set-up.
struct ScanState {
    std::shared_ptr<ActiveScanSlot> active_scan = std::make_shared<ActiveScanSlot>();
    ScanFolders folders;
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
// stops when the scan is cancelled), takes the data and Desktop folders of `state`, runs the
// driver on a blocking thread, writes the JSON scan log when the driver answered a
// result, and cancels and withdraws its own control again.
Result<ScanResult> run_scan_session(ScanState& state, const DbManager& db, std::shared_ptr<ScanObserver> observer,
                                    ScanRequest request);

// What a page that has lost the running scan (it was reloaded) needs to show it again.
struct ScanStatus {
    std::optional<ScanProgress> progress;  // the newest progress it reported; none before the first
    bool paused = false;
    bool quick_scan = false;
    bool deep_scan = false;
    std::chrono::milliseconds elapsed{0};  // since it started, paused stretches left out
};
// The running scan's status; none when no scan runs.
std::optional<ScanStatus> running_scan_status(ScanState& state);

// Pauses or resumes the running scan, if any, and prints the toggle line.
void pause_scan(ScanState& state, bool pause);
// Takes the running scan's control out and cancels it.
void cancel_scan(ScanState& state);
// The same for a caller that holds the slot's mutex.
void take_and_cancel(ActiveScanSlot& slot);

}  // namespace kl
