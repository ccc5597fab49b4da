/*
 * Builds the plain-text scan report and writes it to the Desktop. scan_report_text takes every
 * value, including the wall-clock time, as an argument, so the same inputs always give the same
 * text. write_scan_report measures the elapsed time from the steady-clock start and stamps the
 * current system time. It then writes the file atomically over any earlier report and drops the
 * outcome.
 */
#include "scan/report.h"

#include <cstdio>
#include <ctime>

#include "base/atomic_file.h"
#include "scan/detail/report.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

// Both separators are 66 characters wide; the title line below is 21 + 22 + 23 = 66 characters, so
// the title sits within the rule.
const std::string kRule(66, '=');
const std::string kDash(66, '-');

std::string utc_text(std::chrono::system_clock::time_point now) {
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock reading before the epoch is clamped to 0, so gmtime_r never gets a negative time.
    if (secs < 0) secs = 0;
    time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to give the calendar year
    // and month.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

namespace detail {

std::string scan_report_text(uint64_t processed, uint64_t failure_count, const ScanFailureList& failures,
                             double elapsed_seconds, std::chrono::system_clock::time_point now) {
    std::string s;
    s += kRule + "\n";
    s += std::string(21, ' ') + "KESTRALUNE SCAN REPORT" + std::string(23, ' ') + "\n";
    s += kRule + "\n\n";
    s += "Generated: " + utc_text(now) + "\n";
    char dur[64];
    std::snprintf(dur, sizeof dur, "%.2f", elapsed_seconds);
    s += "Duration: " + std::string(dur) + " seconds\n";
    s += "Total Scanned Files: " + std::to_string(processed) + "\n";
    // failure_count is printed as passed, separately from the entries listed from `failures`
    // below.
    s += "Total Corrupted/Skipped Files: " + std::to_string(failure_count) + "\n\n";
    s += "[CORRUPTED / SKIPPED FILES]\n";
    s += kDash + "\n";
    if (failures.empty()) {
        s += "No corrupted or skipped files were detected during this scan.\n";
    } else {
        // Each failure prints as a File/Error pair followed by a dash rule.
        for (const auto& [path, error] : failures) {
            s += "File: " + path + "\n";
            s += "Error: " + error + "\n";
            s += kDash + "\n";
        }
    }
    return s;
}

}  // namespace detail

void write_scan_report(const fs::path& desktop, uint64_t processed, uint64_t failure_count,
                       const ScanFailureList& failures, std::chrono::steady_clock::time_point start) {
    // The duration runs from `start` to the moment the report is built, so it includes everything
    // up to writing the report.
    auto elapsed = std::chrono::steady_clock::now() - start;
    double seconds = std::chrono::duration<double>(elapsed).count();
    std::string text = detail::scan_report_text(processed, failure_count, failures, seconds, std::chrono::system_clock::now());
    (void)write_file_atomically(desktop / kScanReportFileName, text, true);
}

}  // namespace kl
