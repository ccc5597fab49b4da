// Steps of the exact-duplicate pass, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/scan_control.h"

namespace kl::detail {

// The XXH64 value as sixteen upper-case hexadecimal digits.
std::string xxh64_hex(uint64_t h);

// For each path its size (0 when its metadata fails), in input order, on the current pool.
std::vector<std::pair<std::string, uint64_t>> collect_path_sizes(const std::vector<std::string>& paths);

// For each path (hash, path), or nothing when it was skipped (cancelled, open or read
// failure), in input order, on the current pool, reading `buffer_size` bytes at a time.
std::vector<std::optional<std::pair<uint64_t, std::string>>> hash_file_contents(const std::vector<std::string>& paths,
                                                                               const ScanControl& control,
                                                                               size_t buffer_size);

}  // namespace kl::detail
