// Steps of the telemetry sampler, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system_sampler.h"
#include "scan/observer.h"

namespace kl::detail {

// Seconds between two samples as a 32-bit float, never below 0.1.
float telemetry_interval(double elapsed_seconds);
// (now - before) in bytes per interval, scaled by 1/1024 `kib_steps` times; 0 when the total fell.
float telemetry_rate(uint64_t now, uint64_t before, int kib_steps, float interval);

// This process's processor usage in percent of one processor: the processor time it
// used (a fall counts as none) over the interval, never more than all `processors` busy.
float telemetry_process_cpu(double cpu_seconds_now, double cpu_seconds_before, float interval, size_t processors);

DiskInfo disk_info(const DiskEntry& d);

}  // namespace kl::detail
