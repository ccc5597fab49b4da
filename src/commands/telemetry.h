// The telemetry loop: a "kestralune-telemetry-tick" about five times a second while a scan runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/app.h"
#include "lib/scan_control.h"
#include "platform/system_sampler.h"

namespace kl {

class JsonWriter;

struct DiskInfo {
    std::string name;
    std::string mount_point;
    std::string kind;  // "HDD", "SSD" or "Unknown"
};

struct TelemetryTick {
    float cpu_usage = 0.0f;
    float process_cpu = 0.0f;
    uint64_t ram_used_mb = 0;
    uint64_t ram_total_mb = 0;
    uint64_t system_ram_used_mb = 0;
    uint32_t process_threads = 0;
    float disk_read_mbs = 0.0f;
    float disk_write_mbs = 0.0f;
    float net_recv_kbs = 0.0f;
    float net_sent_kbs = 0.0f;
    std::vector<DiskInfo> disks;
};

// Seconds between two samples as a 32-bit float, never below 0.1.
float telemetry_interval(double elapsed_seconds);
// (now - before) in bytes per interval, scaled by 1/1024 `kib_steps` times; 0 when the total fell.
float telemetry_rate(uint64_t now, uint64_t before, int kib_steps, float interval);

DiskInfo disk_info(const DiskEntry& d);
void serialize_disks(JsonWriter& w, const std::vector<DiskInfo>& disks);
std::string telemetry_tick_json(const TelemetryTick& t);

// Runs on its own thread until the scan is cancelled; nobody joins it.
void telemetry_loop(AppHandle& app, std::shared_ptr<const ScanControl> control);

}  // namespace kl
