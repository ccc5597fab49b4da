// The scan commands: start_scan with its session, and the control commands
// pause_scan, cancel_scan and exit_application_gracefully.
#pragma once

#include <string>
#include <vector>

#include "commands/scan_records.h"
#include "lib/app.h"
#include "lib/result.h"
#include "lib/state.h"
#include "lib/storage.h"

namespace kl {

class CommandTable;

// One start_scan between taking its arguments and answering: cancels a scan still
// running, installs this scan's control (not paused), starts the telemetry thread (it
// stops when the scan is cancelled), resolves the data and Desktop folders, runs the
// driver on a blocking thread, writes the JSON scan log when the driver answered a
// result, and cancels and withdraws its own control again.
Result<ScanResult> run_scan_session(AppHandle& app, ScanState& state, const DbManager& db,
                                    std::vector<std::string> directories, ScanSettings settings, bool quick_scan,
                                    bool deep_scan, bool ai_scan);

// Pauses or resumes the running scan, if any, and prints the toggle line.
void pause_scan(ScanState& state, bool pause);
// Takes the running scan's control out and cancels it.
void cancel_scan(ScanState& state);
// Cancels as cancel_scan, waits 500 ms with the slot held, then ends the event loop
// with 0 (or closes the windows and ends the process itself when that cannot be asked).
void exit_application_gracefully(ScanState& state, const AppHandle& app);

void register_scan_commands(CommandTable& table);

}  // namespace kl
