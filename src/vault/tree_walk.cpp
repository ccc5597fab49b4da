#include "vault/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"

namespace kl {

namespace {

// One folder on the way down: read from its open handle, or, once closed to stay within
// the limit, from the names it still had.
struct Frame {
    fs::path folder;
    fs::path relative;
    DIR* handle = nullptr;
    std::vector<std::string> rest;
    size_t next = 0;
};

std::optional<std::string> read_name(DIR* d) {
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        return std::string(e->d_name);
    }
    return std::nullopt;
}

std::optional<std::string> next_name(Frame& f) {
    if (f.handle) return read_name(f.handle);
    if (f.next < f.rest.size()) return std::move(f.rest[f.next++]);
    return std::nullopt;
}

void close_frame(Frame& f) {
    if (f.handle) ::closedir(f.handle);
    f.handle = nullptr;
}

// Keeps the number of open handles below the limit by reading out the oldest open folder.
void make_room(std::vector<Frame>& stack) {
    size_t open = 0;
    for (const auto& f : stack) open += f.handle != nullptr;
    if (open < kMaxOpenFolders) return;
    for (auto& f : stack) {
        if (!f.handle) continue;
        while (auto name = read_name(f.handle)) f.rest.push_back(std::move(*name));
        close_frame(f);
        return;
    }
}

// A folder below the root, opened only if it still is one and not a link to one.
DIR* open_folder(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) ::close(fd);
    return d;
}

}  // namespace

bool walk_regular_files(const fs::path& root, const RegularFileVisit& visit) {
    std::vector<Frame> stack;
    DIR* top = ::opendir(root.c_str());
    if (!top) return true;
    stack.push_back(Frame{root, {}, top, {}, 0});
    bool completed = true;
    while (!stack.empty()) {
        auto name = next_name(stack.back());
        if (!name) {
            close_frame(stack.back());
            stack.pop_back();
            continue;
        }
        if (is_pending_file_name(*name)) continue;  // a copy on its way somewhere, or left by a killed process
        fs::path path = stack.back().folder / *name;
        fs::path relative = stack.back().relative / *name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            make_room(stack);
            if (DIR* d = open_folder(path)) stack.push_back(Frame{std::move(path), std::move(relative), d, {}, 0});
        } else if (S_ISREG(st.st_mode) && !visit(path, relative)) {
            completed = false;
            break;
        }
    }
    for (auto& f : stack) close_frame(f);
    return completed;
}

}  // namespace kl
