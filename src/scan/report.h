// The plain-text scan report on the Desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "scan/model.h"

namespace kl {

inline constexpr const char* kScanReportFileName = "Kestralune_Scan_Report.txt";

// Writes the report into the Desktop folder, replacing the earlier one. Errors are
// dropped; the Desktop folder is not created.
void write_scan_report(const std::filesystem::path& desktop, uint64_t processed, uint64_t failure_count,
                       const ScanFailureList& failures, std::chrono::steady_clock::time_point start);

}  // namespace kl
