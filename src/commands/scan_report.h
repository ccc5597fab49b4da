// The plain-text scan report on the Desktop, and the helper that writes a file whole
// through a temporary file so that overlapping scans never write one file at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace kl {

// (path, error text) of each file that failed or was skipped, in order.
using ScanFailureList = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kScanReportFileName = "Kestralune_Scan_Report.txt";

// The report's text for a scan that started at `start`, written at `now` (UTC).
std::string scan_report_text(uint64_t processed, uint64_t failure_count, const ScanFailureList& failures,
                             double elapsed_seconds, std::chrono::system_clock::time_point now);

// Writes the report into the Desktop folder, replacing the earlier one. Errors are
// dropped; the Desktop folder is not created.
void write_scan_report(const std::filesystem::path& desktop, uint64_t processed, uint64_t failure_count,
                       const ScanFailureList& failures, std::chrono::steady_clock::time_point start);

// Writes `data` as the whole content of `target`: first into a fresh temporary file
// beside it, then renamed over it. With `replace` false an existing target is kept and
// the error says so.
Status write_file_atomically(const std::filesystem::path& target, const std::string& data, bool replace);

}  // namespace kl
