/*
 * Chooses read settings from the kind of system disk: a rotating disk gets one thread and 1 MiB
 * reads, anything else one thread per processor and 64 KiB reads.
 */
#include "platform/storage_profile.h"

#include "platform/system_info.h"

namespace kl {

StorageProfile storage_profile_for(std::optional<bool> rotational, size_t processors) {
    if (rotational.value_or(false)) return StorageProfile{1, 1048576, false};
    return StorageProfile{processors == 0 ? 4 : processors, 65536, true};
}

namespace {

StorageProfile probe_storage_profile() {
    return storage_profile_for(root_device_is_rotational(), processor_count());
}

}  // namespace

const StorageProfile& storage_profile() {
    static const StorageProfile profile = probe_storage_profile();  // one-time, thread-safe
    return profile;
}

}  // namespace kl
