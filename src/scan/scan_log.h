// The JSON scan log: the groups of one scan in snake case, pretty-printed, in the
// "Kestralune Scan Logs" folder on the Desktop. A log never replaces an earlier one.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scan/model.h"

namespace kl {

inline constexpr const char* kScanLogFolder = "Kestralune Scan Logs";
inline constexpr const char* kScanLogVersion = "1.0.216";

// "Low" below 0.1, "Good" up to 0.25, "High" above (and for NaN).
const char* volume_tag(float rms);

// The first member within 1e-5 of 100 percent, else the first member.
size_t log_pivot_index(const DuplicateGroup& g);

// The document for these groups, stamped with this local time.
std::string scan_log_text(const std::vector<DuplicateGroup>& groups, const std::tm& local_time);

// "Kestralune_%Y-%m-%d_%H-%M-%S.json"
std::string scan_log_file_name(const std::tm& local_time);

// Writes the log of this scan; the path written, or nothing when it could not be written.
// When a log of the same second exists, the new one is named with a suffix "_2", "_3", ...
std::optional<std::filesystem::path> write_scan_log(const std::vector<DuplicateGroup>& groups,
                                                    const std::filesystem::path& desktop);

}  // namespace kl
