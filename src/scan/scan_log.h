// The JSON scan log: the groups of one scan in snake case, pretty-printed, in the
// "Kestralune Scan Logs" folder on the Desktop. A log never replaces an earlier one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scan/model.h"

namespace kl {

inline constexpr const char* kScanLogFolder = "Kestralune Scan Logs";
inline constexpr const char* kScanLogVersion = "1.0.216";

// Writes the log of this scan; the path written, or nothing when it could not be written.
// When a log of the same second exists, the new one is named with a suffix "_2", "_3", ...
std::optional<std::filesystem::path> write_scan_log(const std::vector<DuplicateGroup>& groups,
                                                    const std::filesystem::path& desktop);

}  // namespace kl
