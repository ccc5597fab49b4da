#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>

#include "base/process_end.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

Error failed() { return errno_error(errno); }

Status with_context(Status s, std::string_view context) {
    if (s) return s;
    return with_context(std::move(s).take_error(), context);
}

// Renames without ever replacing: an existing target fails with EEXIST.
int rename_no_replace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // File systems without the no-replace rename: a hard link also refuses an existing name.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

// The writing process named in a pending file's name after its prefix ("PID-N...").
std::optional<pid_t> owner_of(std::string_view rest) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
    return pid;
}

bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<PendingFile> PendingFile::create(const fs::path& target, std::string_view suffix, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(getpid()) +
                                           "-" + std::to_string(counter.fetch_add(1)) + std::string(suffix));
    remove_at_process_end(tmp.string());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        Error e = failed();
        drop_from_process_end(tmp.string());
        return e;
    }
    return PendingFile(std::move(tmp), target, fd);
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : path_(std::move(o.path_)), target_(std::move(o.target_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.path_.clear();
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    drop_from_process_end(path_.string());
}

Status PendingFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status PendingFile::finish(bool durable) {
    if (fd_ < 0) return {};
    if (durable && ::fsync(fd_) != 0) return failed();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return failed();
    return {};
}

Status PendingFile::place(bool replace, bool durable) {
    if (auto s = finish(durable); !s) return s;
    int rc = replace ? ::rename(path_.c_str(), target_.c_str()) : rename_no_replace(path_.c_str(), target_.c_str());
    if (rc != 0) return failed();
    drop_from_process_end(path_.string());
    path_.clear();
    if (durable) (void)sync_parent_folder(target_);
    return {};
}

Status write_file_atomically(const fs::path& target, const std::string& data, bool replace) {
    auto file = PendingFile::create(target);
    if (!file) return with_context(Status(std::move(file).take_error()), "Failed to create file: ");
    if (auto s = file->write(data); !s) return with_context(std::move(s), "Failed to write file: ");
    if (auto s = file->finish(false); !s) return with_context(std::move(s), "Failed to write file: ");
    return with_context(file->place(replace, false), "Failed to rename file: ");
}

void remove_abandoned_pending_files(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    const fs::path folder = target.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        auto owner = owner_of(std::string_view(name).substr(prefix.size()));
        if (!owner) continue;
        fs::path file = folder / name;
        // A file named after this process that it is not writing is from an earlier
        // process that had the same number.
        bool in_use = *owner == ::getpid() ? is_removed_at_process_end(file.string()) : is_running(*owner);
        if (!in_use) ::unlink(file.c_str());
    }
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    return rename_no_replace(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status sync_parent_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed();
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return errno_error(e);
    return {};
}

}  // namespace kl
