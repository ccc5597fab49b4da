// Commands that only the automation-enabled test build answers, so that end-to-end
// tests can reach states the page cannot make on its own.
#pragma once

#include <functional>

#include "api/command_table.h"

namespace kl::e2e {

// e2e_set_scan_running {running}: puts a scan control into ScanState.active_scan (or
//   takes it out), as a scan session does.
// e2e_bytes: answers the 256 byte values as raw bytes.
// e2e_touch {path}: creates an empty file (shows whether a command body ran).
// Every other name goes to `next`.
std::function<bool(Invocation, AppHandle&)> with_test_commands(std::function<bool(Invocation, AppHandle&)> next);

}  // namespace kl::e2e
