// The scan commands: start_scan, get_scan_status, pause_scan, cancel_scan and
// exit_application_gracefully.
#pragma once

#include "api/app.h"
#include "scan/session.h"

namespace kl {

class CommandTable;

// Cancels as cancel_scan, waits 500 ms with the slot held, then ends the event loop
// with 0 (or closes the windows and ends the process itself when that cannot be asked).
void exit_application_gracefully(ScanState& state, const AppHandle& app);

// From now on SIGTERM, SIGINT and SIGHUP end the application through
// exit_application_gracefully: a running scan is cancelled and the database is left as
// after any command. For the hosts' entries, once the set-up hook has succeeded.
void exit_gracefully_on_termination_signals(AppHandle& app);

void register_scan_commands(CommandTable& table);

}  // namespace kl
