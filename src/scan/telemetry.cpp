/*
 * Samples machine-wide and process counters roughly every 200 ms and sends each tick to the
 * observer until the scan's control is cancelled. Readings taken before the loop serve as
 * baselines for the first tick. Each tick then turns counter differences into per-second rates
 * over the measured interval and stores the new values as the next baselines.
 */
#include "scan/telemetry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "platform/system_info.h"
#include "scan/detail/telemetry.h"

namespace kl {

namespace detail {

// A 0.1 s floor keeps rates finite; a first tick taken microseconds after set-up counts as 0.1 s.
float telemetry_interval(double elapsed_seconds) { return std::max(static_cast<float>(elapsed_seconds), 0.1f); }

float telemetry_rate(uint64_t now, uint64_t before, int kib_steps, float interval) {
    // A counter that went backwards gives 0 instead of an unsigned wraparound.
    if (now < before) return 0.0f;
    float v = static_cast<float>(now - before);
    // Each step divides by 1024: 2 steps give MiB and 1 gives KiB. For example, 1048576 bytes over
    // 0.5 s with 2 steps gives 2.0.
    for (int i = 0; i < kib_steps; ++i) v *= 1.0f / 1024.0f;
    return v / interval;
}

float telemetry_process_cpu(double cpu_seconds_now, double cpu_seconds_before, float interval, size_t processors) {
    if (cpu_seconds_now <= cpu_seconds_before) return 0.0f;
    double percent = (cpu_seconds_now - cpu_seconds_before) / static_cast<double>(interval) * 100.0;
    // Capped at 100% per processor, counting at least one. For example, 0.5 CPU seconds over 0.2 s
    // is 250%, which 2 processors cap at 200.
    return static_cast<float>(std::min(percent, 100.0 * static_cast<double>(std::max<size_t>(processors, 1))));
}

DiskInfo disk_info(const DiskEntry& d) {
    // An unknown rotational flag gives "Unknown"; true gives HDD and false gives SSD.
    const char* kind = !d.rotational ? "Unknown" : *d.rotational ? "HDD" : "SSD";
    return DiskInfo{replace_invalid_utf8(d.name), replace_invalid_utf8(d.mount_point), kind};
}

}  // namespace detail

void telemetry_loop(std::shared_ptr<ScanObserver> observer, std::shared_ptr<const ScanControl> control) {
    SystemSampler sampler;
    const pid_t pid = getpid();
    auto previous = std::chrono::steady_clock::now();
    ProcessReading first = sampler.refresh_process(pid);
    // An unknown first reading leaves zero baselines, so the first known reading is measured
    // against zero.
    uint64_t read_before = first.known ? first.read_bytes : 0;
    uint64_t write_before = first.known ? first.write_bytes : 0;
    double cpu_before = first.known ? first.cpu_seconds : 0.0;
    const size_t processors = processor_count();
    NetTotals net_before = sampler.refresh_network();

    while (!control->cancelled()) {
        auto now = std::chrono::steady_clock::now();
        float t = detail::telemetry_interval(std::chrono::duration<double>(now - previous).count());
        previous = now;

        TelemetryTick tick;
        tick.cpu_usage = sampler.refresh_cpu_usage();
        MemoryReading mem = sampler.memory();
        ProcessReading proc = sampler.refresh_process(pid);
        NetTotals net = sampler.refresh_network();

        if (proc.known) {
            // Over the same interval as the rates: the first tick, microseconds after the
            // set-up reading, counts 0.1 s like they do.
            tick.process_cpu = detail::telemetry_process_cpu(proc.cpu_seconds, cpu_before, t, processors);
            cpu_before = proc.cpu_seconds;
            // Shifting right by 20 converts bytes to MiB, rounding down.
            tick.ram_used_mb = proc.working_set_bytes >> 20;
            tick.process_threads = SystemSampler::thread_count(pid);
            tick.disk_read_mbs = detail::telemetry_rate(proc.read_bytes, read_before, 2, t);
            tick.disk_write_mbs = detail::telemetry_rate(proc.write_bytes, write_before, 2, t);
            read_before = proc.read_bytes;
            write_before = proc.write_bytes;
        }
        // Network rates are computed even when the process reading is unknown.
        tick.net_recv_kbs = detail::telemetry_rate(net.received, net_before.received, 1, t);
        tick.net_sent_kbs = detail::telemetry_rate(net.sent, net_before.sent, 1, t);
        net_before = net;

        for (const auto& d : SystemSampler::disks()) tick.disks.push_back(detail::disk_info(d));
        tick.ram_total_mb = mem.total_bytes >> 20;
        // Available memory is clamped to the total, so the subtraction cannot underflow.
        tick.system_ram_used_mb = (mem.total_bytes - std::min(mem.available_bytes, mem.total_bytes)) >> 20;

        observer->telemetry(tick);
        // Waits up to 200 ms and returns as soon as the control is cancelled; the next interval
        // also includes the sampling time.
        if (control->wait_for_cancel(std::chrono::milliseconds(200))) return;
    }
}

}  // namespace kl
