#include "base/process_end.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kl {

namespace {

struct EndFiles {
    std::mutex mutex;
    std::vector<std::string> paths;
};

// Never destroyed: end_process may run while other threads still register files.
EndFiles& end_files() {
    static auto* files = new EndFiles;
    return *files;
}

}  // namespace

void remove_at_process_end(const std::string& path) {
    EndFiles& f = end_files();
    std::lock_guard lock(f.mutex);
    f.paths.push_back(path);
}

void drop_from_process_end(const std::string& path) {
    EndFiles& f = end_files();
    std::lock_guard lock(f.mutex);
    if (auto it = std::find(f.paths.begin(), f.paths.end(), path); it != f.paths.end()) f.paths.erase(it);
}

bool is_removed_at_process_end(const std::string& path) {
    EndFiles& f = end_files();
    std::lock_guard lock(f.mutex);
    return std::find(f.paths.begin(), f.paths.end(), path) != f.paths.end();
}

void end_process(int code) {
    std::fflush(stdout);
    EndFiles& f = end_files();
    f.mutex.lock();  // held to the end: no file is registered after the removal
    for (const std::string& p : f.paths) ::unlink(p.c_str());
    _exit(code);
}

}  // namespace kl
