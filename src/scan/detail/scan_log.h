// Steps of the scan log, for its tests.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "scan/model.h"

namespace kl::detail {

// "Low" below 0.1, "Good" up to 0.25, "High" above (and for NaN).
const char* volume_tag(float rms);

// The first member within 1e-5 of 100 percent, else the first member.
size_t log_pivot_index(const DuplicateGroup& g);

// The document for these groups, stamped with this local time.
std::string scan_log_text(const std::vector<DuplicateGroup>& groups, const std::tm& local_time);

// "Kestralune_%Y-%m-%d_%H-%M-%S.json"
std::string scan_log_file_name(const std::tm& local_time);

}  // namespace kl::detail
