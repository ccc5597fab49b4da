// Processor count, storage kind and the desktop's default handler.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace kl {

// Logical processors this process may run on (its affinity mask); 0 when unknown.
size_t processor_count();

// The threads worth starting for `work` items shared between them when `wanted` were asked
// for: no more than the items and no more than twice the processors the process may run on
// (an unknown count counts as one); at least one.
uint64_t bounded_thread_count(uint64_t wanted, uint64_t work, size_t processors = processor_count());

// Whether a block device is a rotating disk (a partition asks its parent device).
// nullopt when it cannot be told.
std::optional<bool> device_is_rotational(dev_t device);
// The same for the block device holding "/".
std::optional<bool> root_device_is_rotational();

// Opens a URI ("mailto:...", "https://...") or a local path with the desktop's default
// handler. Never runs a shell; does not wait for the started application.
Status open_with_default_handler(const std::string& target);

}  // namespace kl
