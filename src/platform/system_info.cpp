/*
 * Reads processor and block-device facts from the kernel and hands targets to GIO's default
 * launcher; device_is_rotational serves both the root-disk probe and other callers.
 */
#include "platform/system_info.h"

#include <gio/gio.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace kl {

size_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Only processors in this process's affinity mask count, so a restricted process sees fewer
    // than the machine has.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<size_t>(CPU_COUNT(&set));
}

uint64_t bounded_thread_count(uint64_t wanted, uint64_t work, size_t processors) {
    const uint64_t cpus = processors > 0 ? static_cast<uint64_t>(processors) : 1;
    // The doubling is capped so a huge count cannot wrap: wanted 10, work 3, 8 processors gives
    // min(10, 3, 16) = 3, and work 0 still gives 1.
    const uint64_t twice = cpus > UINT64_MAX / 2 ? UINT64_MAX : 2 * cpus;
    return std::max<uint64_t>(std::min({wanted, work, twice}), 1);
}

namespace {

std::optional<bool> read_rotational(const std::string& sysfs_dir) {
    std::ifstream f(sysfs_dir + "/queue/rotational");
    int v;
    // A missing file or non-numeric text gives nullopt; any nonzero value counts as rotating.
    if (f >> v) return v != 0;
    return std::nullopt;
}

}  // namespace

std::optional<bool> device_is_rotational(dev_t device) {
    std::string dev = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    if (auto r = read_rotational(dev)) return r;
    return read_rotational(dev + "/..");  // a partition: its parent device holds the flag
}

std::optional<bool> root_device_is_rotational() {
    struct stat st;
    if (stat("/", &st) != 0) return std::nullopt;
    return device_is_rotational(st.st_dev);
}

Status open_with_default_handler(const std::string& target) {
    std::string uri;
    // A target that already has a scheme is passed on unchanged; anything else must be an absolute
    // path, which is turned into a file URI.
    if (g_autofree char* scheme = g_uri_parse_scheme(target.c_str())) {
        uri = target;
    } else {
        g_autoptr(GError) err = nullptr;
        g_autofree gchar* u = g_filename_to_uri(target.c_str(), nullptr, &err);
        if (!u) return make_error(err ? err->message : "not an absolute path");
        uri = u;
    }
    g_autoptr(GError) err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
        return make_error(err ? err->message : "no handler");
    return {};
}

}  // namespace kl
