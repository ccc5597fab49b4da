// Storage profile: how the scan reads the disk, decided once per process.
#pragma once

#include <cstddef>
#include <optional>

namespace kl {

struct StorageProfile {
    size_t threads;  // data-parallel pool size of the exact-duplicate pass
    size_t buffer;   // read size in bytes
    bool ssd;
};

// The profile for a disk that is rotating (true), solid-state (false) or unknown (nullopt,
// taken as solid-state), given the processor count (0 when unknown, taken as 4).
StorageProfile storage_profile_for(std::optional<bool> rotational, size_t processors);

// Probes the system disk on the first call of the process; later calls return the same profile.
const StorageProfile& storage_profile();

}  // namespace kl
