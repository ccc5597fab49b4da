// System information from /proc and /sys: processor load, memory, this process's
// figures, network totals and the mounted disks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kl {

struct MemoryReading {
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;
};

struct ProcessReading {
    bool known = false;
    double cpu_seconds = 0.0;  // running total of processor time, user and system
    uint64_t working_set_bytes = 0;
    uint64_t read_bytes = 0;   // running totals of storage I/O
    uint64_t write_bytes = 0;
};

struct NetTotals {
    uint64_t received = 0;
    uint64_t sent = 0;
};

struct DiskEntry {
    std::string name;
    std::string mount_point;
    std::optional<bool> rotational;  // nullopt when it cannot be told
};

class SystemSampler {
public:
    // Takes a first reading of the processors and lists the network interfaces once.
    SystemSampler();

    float refresh_cpu_usage();  // percent, over all processors, since the previous refresh
    MemoryReading memory() const;
    ProcessReading refresh_process(pid_t pid);
    static uint32_t thread_count(pid_t pid);  // 0 when unknown
    // Refreshes the listed interfaces; one that cannot be read keeps its previous totals.
    NetTotals refresh_network();
    static std::vector<DiskEntry> disks();

private:
    struct CpuTimes {
        uint64_t busy = 0, total = 0;
    };
    struct Interface {
        std::string name;
        NetTotals totals;
    };
    static std::optional<CpuTimes> read_cpu_times();

    CpuTimes last_cpu_;
    std::vector<Interface> interfaces_;
};

}  // namespace kl
