// A step of the fingerprint stage, for its tests.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "scan/walk.h"

namespace kl::detail {

// A root's queue: the root's files that are in `file_set`, largest first; equal sizes
// keep their byte-wise order. A file whose size cannot be read counts as 0 bytes.
std::vector<std::string> fingerprint_queue_order(const RootFileList& root,
                                                 const std::unordered_set<std::string>& file_set);

}  // namespace kl::detail
