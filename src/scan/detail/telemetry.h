// Steps of the telemetry sampler, for its tests.
#pragma once

#include <cstdint>

#include "platform/system_sampler.h"
#include "scan/observer.h"

namespace kl::detail {

// Seconds between two samples as a 32-bit float, never below 0.1.
float telemetry_interval(double elapsed_seconds);
// (now - before) in bytes per interval, scaled by 1/1024 `kib_steps` times; 0 when the total fell.
float telemetry_rate(uint64_t now, uint64_t before, int kib_steps, float interval);

DiskInfo disk_info(const DiskEntry& d);

}  // namespace kl::detail
