// The scan's events as the page's events: their names and the observer that emits them
// through the application handle.
#pragma once

#include <memory>

#include "api/app.h"
#include "scan/observer.h"

namespace kl {

inline constexpr const char* kScanProgressEvent = "scan-progress";
inline constexpr const char* kLedgerTickEvent = "kestralune-ledger-tick";
inline constexpr const char* kTelemetryTickEvent = "kestralune-telemetry-tick";

// An observer that emits every record as its event, payload in compact JSON. `app` must
// outlive every thread of the scans it is given to (the application's handle does); a
// failure to deliver is ignored.
std::shared_ptr<ScanObserver> scan_events_to(const AppHandle& app);

}  // namespace kl
