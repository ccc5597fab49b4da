// The text of the scan report, for its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "scan/model.h"

namespace kl::detail {

// The report's text for a scan that started at `start`, written at `now` (UTC).
std::string scan_report_text(uint64_t processed, uint64_t failure_count, const ScanFailureList& failures,
                             double elapsed_seconds, std::chrono::system_clock::time_point now);

}  // namespace kl::detail
