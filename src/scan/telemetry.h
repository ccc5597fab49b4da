// The telemetry sampler: a tick about five times a second while a scan runs.
#pragma once

#include <memory>

#include "base/scan_control.h"
#include "scan/observer.h"

namespace kl {

// Runs on its own thread until the scan is cancelled; nobody joins it.
void telemetry_loop(std::shared_ptr<ScanObserver> observer, std::shared_ptr<const ScanControl> control);

}  // namespace kl
