/*
 * Reads /proc, /sys and /dev/disk text on every call and turns it into figures: processor load as
 * the busy share of the ticks between two readings, memory from meminfo, one process's times,
 * resident size and I/O, per-interface byte totals, and mounted block devices with label and disk
 * kind. The sampler keeps state only for the previous processor reading and the interface list
 * fixed at construction, so refresh_cpu_usage compares against whatever the constructor or the
 * last refresh stored. Unreadable or malformed files give zeros, empty lists or nullopt rather
 * than errors.
 */
#include "platform/system_sampler.h"

#include "platform/system_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kl {

namespace fs = std::filesystem;

namespace {

uint64_t parse_u64(const std::string& s) {
    uint64_t v = 0;
    // On text that does not parse, v keeps its 0, so a bad field reads as 0.
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::map<std::string, NetTotals> read_net_dev() {
    std::map<std::string, NetTotals> out;
    std::ifstream f("/proc/net/dev");
    std::string line;
    while (std::getline(f, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two header lines
        std::string name = line.substr(0, colon);
        // Drops the padding spaces in front of the interface name.
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream in(line.substr(colon + 1));
        uint64_t v[9] = {};
        for (auto& x : v) in >> x;
        // v[0] is received bytes and v[8] sent bytes, after eight receive columns; a line with
        // fewer than nine numbers fails the stream and is skipped.
        if (in) out[name] = NetTotals{v[0], v[8]};
    }
    return out;
}

// The process's "stat" line after the command name, which may contain spaces.
std::vector<std::string> proc_stat_fields(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return {};
    // The last ')' is taken because the command name in parentheses may itself contain ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(line.substr(close + 1));
    std::vector<std::string> fields;
    std::string s;
    while (in >> s) fields.push_back(s);
    return fields;  // fields[0] is the state (field 3 of the line)
}

std::string label_for(const std::string& device) {
    std::error_code ec;
    fs::path by_label = "/dev/disk/by-label";
    // Looks for a label link resolving to the same device; an unreadable folder or no match falls
    // back to the device's file name, for example "sda1".
    for (auto it = fs::directory_iterator(by_label, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (fs::equivalent(it->path(), device, ec2)) {
            // Labels are escaped with \x20 and the like.
            std::string raw = it->path().filename().string(), out;
            for (size_t i = 0; i < raw.size(); ++i) {
                // For example "My\x20Disk" becomes "My Disk": the four characters of the escape
                // become one byte.
                if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' &&
                    std::isxdigit(static_cast<unsigned char>(raw[i + 2])) &&
                    std::isxdigit(static_cast<unsigned char>(raw[i + 3]))) {
                    out += static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
                    i += 3;
                } else {
                    out += raw[i];
                }
            }
            return out;
        }
    }
    return fs::path(device).filename().string();
}

std::optional<bool> rotational_for(const std::string& device) {
    struct stat st;
    // st_rdev is the device a node stands for; only block-device nodes have a rotational flag.
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return device_is_rotational(st.st_rdev);
}

// /proc/self/mounts escapes spaces and the like as octal.
std::string unescape_mount(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // For example "/mnt/my\040disk" becomes "/mnt/my disk", octal 040 being a space.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

SystemSampler::SystemSampler() {
    // When /proc/stat cannot be read, last_cpu_ stays zero and the first refresh reports the
    // average since boot.
    if (auto t = read_cpu_times()) last_cpu_ = *t;
    // Interfaces that appear later are never added to the sums.
    for (const auto& [name, totals] : read_net_dev()) interfaces_.push_back({name, totals});
}

std::optional<SystemSampler::CpuTimes> SystemSampler::read_cpu_times() {
    std::ifstream f("/proc/stat");
    std::string cpu;
    // Only the aggregate line is read: eight tick columns, of which idle and iowait (v[3], v[4])
    // count as idle; total 1000 with idle 700 gives busy 300.
    if (!(f >> cpu) || cpu != "cpu") return std::nullopt;
    uint64_t v[8] = {};
    for (auto& x : v) f >> x;
    if (!f) return std::nullopt;
    CpuTimes t;
    uint64_t idle = v[3] + v[4];
    for (auto x : v) t.total += x;
    t.busy = t.total - idle;
    return t;
}

float SystemSampler::refresh_cpu_usage() {
    auto t = read_cpu_times();
    if (!t) return 0.0f;
    // Example: previous total 1000 and busy 300, now 1400 and 400, gives 100 × 100 / 400 = 25
    // percent.
    uint64_t total = t->total - last_cpu_.total, busy = t->busy - last_cpu_.busy;
    last_cpu_ = *t;
    if (total == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(busy) * 100.0 / static_cast<double>(total));
}

MemoryReading SystemSampler::memory() const {
    MemoryReading m;
    std::ifstream f("/proc/meminfo");
    std::string key;
    uint64_t value;
    std::string unit;
    // Values are in kB; getline skips the unit, so each is multiplied by 1024.
    while (f >> key >> value) {
        std::getline(f, unit);
        if (key == "MemTotal:") m.total_bytes = value * 1024;
        if (key == "MemAvailable:") m.available_bytes = value * 1024;
    }
    return m;
}

ProcessReading SystemSampler::refresh_process(pid_t pid) {
    ProcessReading r;
    auto fields = proc_stat_fields(pid);
    // A missing process or short line leaves known false and every figure zero.
    if (fields.size() < 22) return r;
    r.known = true;
    // utime and stime are fields 14 and 15 of the line, in clock ticks.
    uint64_t ticks = parse_u64(fields[11]) + parse_u64(fields[12]);
    // For example 250 ticks at 100 ticks per second is 2.5 seconds.
    r.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // The resident set is field 24, in pages.
    r.working_set_bytes = parse_u64(fields[21]) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

    // When the io file cannot be read, both byte counts stay 0.
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value;
    while (io >> key >> value) {
        if (key == "read_bytes:") r.read_bytes = value;
        if (key == "write_bytes:") r.write_bytes = value;
    }
    return r;
}

uint32_t SystemSampler::thread_count(pid_t pid) {
    auto fields = proc_stat_fields(pid);
    if (fields.size() < 18) return 0;
    return static_cast<uint32_t>(parse_u64(fields[17]));  // field 20 of the line
}

NetTotals SystemSampler::refresh_network() {
    auto now = read_net_dev();
    NetTotals sum;
    for (auto& iface : interfaces_) {
        // An interface missing from this reading keeps its last totals, so the sum does not drop.
        if (auto it = now.find(iface.name); it != now.end()) iface.totals = it->second;
        sum.received += iface.totals.received;
        sum.sent += iface.totals.sent;
    }
    return sum;
}

std::vector<DiskEntry> SystemSampler::disks() {
    std::vector<DiskEntry> out;
    std::ifstream f("/proc/self/mounts");
    std::string device, mount, rest;
    // Device and mount point are the first two fields; the rest of the line is read and ignored.
    while (f >> device >> mount && std::getline(f, rest)) {
        if (device.rfind("/dev/", 0) != 0) continue;  // only block devices are disks
        device = unescape_mount(device);
        out.push_back(DiskEntry{label_for(device), unescape_mount(mount), rotational_for(device)});
    }
    return out;
}

}  // namespace kl
