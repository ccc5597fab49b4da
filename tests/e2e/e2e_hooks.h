// Commands that only the automation-enabled test build answers, so that end-to-end
// tests can reach states the page cannot make on its own.
#pragma once

#include <functional>

#include "api/command_table.h"
#include "shell/builder.h"

namespace kl::e2e {

// e2e_set_scan_running {running}: puts a scan control into ScanState.active_scan (or
//   takes it out), as a scan session does.
// e2e_bytes: answers the 256 byte values as raw bytes.
// e2e_touch {path}: creates an empty file (shows whether a command body ran).
// Every other name goes to `next`.
std::function<bool(Invocation, AppHandle&)> with_test_commands(std::function<bool(Invocation, AppHandle&)> next);

// With KL_E2E_UPDATE_ENDPOINT set, the updater asks that endpoint instead of the
// configured one, trusts the CA bundle KL_E2E_UPDATE_CA and checks signatures against
// KL_E2E_UPDATE_PUBKEY; everything else stays as shipped.
void use_test_update_server(shell::ShellBuilder& builder);

}  // namespace kl::e2e
