// The exact-duplicate pass: files sharing a size are hashed whole with XXH64 (seed 0) on a
// data-parallel pool sized by the storage profile; identical files form exact groups.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/scan_control.h"
#include "platform/storage_profile.h"
#include "scan/model.h"

namespace kl {

struct ExactPassOutput {
    std::unordered_set<std::string> file_set;  // the files that go on
    std::vector<ExactDuplicateGroup> exact_groups;
    std::vector<DuplicateGroup> duplicate_groups;  // one per exact group, kept file first
};

// Size buckets, then XXH64 (seed 0) of files sharing a size, on a pool of
// `profile.threads` threads. Groups come out ordered by their kept (byte-wise first)
// path. The error is the pool's, when it cannot be built.
Status run_exact_pass(const std::vector<std::string>& merged, const ScanControl& control,
                      const StorageProfile& profile, ExactPassOutput& out);

}  // namespace kl
