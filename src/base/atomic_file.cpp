/*
 * Writes a file through a uniquely named pending file in the target's folder: the pending file is
 * written, optionally synced, then renamed onto the target, either replacing it or refusing an
 * existing one. Each pending name carries the writing process's PID and a counter. Each pending
 * path is registered for removal at process end, and its folder is appended to a journal. A later
 * run can then remove pending files whose writer no longer runs.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/process_end.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

// Reads errno at once, so it must be called straight after the call that failed.
Error failed() { return errno_error(errno); }

Status with_context(Status s, std::string_view context) {
    if (s) return s;
    return with_context(std::move(s).take_error(), context);
}

// Renames without ever replacing: an existing target fails with EEXIST.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    // Only the errors meaning no-replace is unsupported fall back to the link; EEXIST and every
    // other error are returned unchanged.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // File systems without the no-replace rename: a hard link also refuses an existing name.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
    ::unlinkat(from_dir, from, 0);
    return 0;
}

constexpr std::string_view kPendingPrefix = ".kestralune-tmp-";

// "PID-N" at the start of `rest`, followed by nothing (or by an extension, when one may
// follow): the PID.
std::optional<pid_t> pid_and_number(std::string_view rest, bool extension_may_follow) {
    // For example, "42-3" gives 42, and "42-3.wav" gives 42 only when an extension may follow;
    // "0-1", "42" and "42-" give nothing. Refusing PIDs of 0 or less also keeps kill from
    // signalling a process group.
    pid_t pid = 0;
    const char* end = rest.data() + rest.size();
    auto [p, ec] = std::from_chars(rest.data(), end, pid);
    if (ec != std::errc() || pid <= 0 || p == end || *p != '-') return std::nullopt;
    unsigned long n = 0;
    auto [q, ec2] = std::from_chars(p + 1, end, n);
    if (ec2 != std::errc()) return std::nullopt;
    if (q != end && !(extension_may_follow && *q == '.')) return std::nullopt;
    return pid;
}

// The writing process named in a pending file's name: ".kestralune-tmp-PID-N", or the
// form of earlier versions, ".NAME.tmp-PID-N" with at times the name's extension after it.
std::optional<pid_t> owner_of(std::string_view name) {
    if (name.substr(0, kPendingPrefix.size()) == kPendingPrefix) {
        return pid_and_number(name.substr(kPendingPrefix.size()), false);
    }
    // In the earlier form the last ".tmp-" is used, and it may not start the name:
    // ".song.tmp-42-3.wav" is a pending name, while ".tmp-42-3" is not.
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    size_t at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return pid_and_number(name.substr(at + 5), true);
}

std::string next_pending_name() {
    // The counter keeps names unique within a process, and fetch_add keeps them unique across
    // threads; the PID keeps them unique across processes.
    static std::atomic<unsigned> counter{0};
    return std::string(kPendingPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Signal 0 only tests whether the process exists. EPERM means it runs under another user, so it
// counts as running, as does any unrelated process now holding that PID.
bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The folders pending files were made in, noted for a later start.
struct Journal {
    std::mutex mutex;
    // Stays -1 until note_pending_folders_in opens a journal, and nothing is noted until then.
    int fd = -1;
    std::set<std::string> noted;
};

Journal& journal() {
    static auto* j = new Journal;  // never destroyed: files are made until the process ends
    return *j;
}

void note_folder(const fs::path& folder) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (j.fd < 0) return;
    std::error_code ec;
    const std::string name = fs::absolute(folder, ec).lexically_normal().string();
    if (ec || !j.noted.insert(name).second) return;
    // Entries end in NUL. A short write takes the folder back out of noted, so a later call tries
    // again.
    const std::string entry = name + '\0';
    // Not flushed: a killed process's note is in the file all the same.
    if (::write(j.fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) j.noted.erase(name);
}

int open_folder(const fs::path& folder) {
    // An empty folder means the current directory. O_PATH is enough because the descriptor only
    // anchors the *at calls.
    return ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Result<PendingFile> PendingFile::create(const fs::path& target, mode_t mode) {
    const fs::path folder = target.parent_path();
    int dir = open_folder(folder);
    if (dir < 0) return failed();
    auto made = create_in(dir, folder, target.filename().string(), mode);
    ::close(dir);
    return made;
}

Result<PendingFile> PendingFile::create_in(int folder_fd, const fs::path& folder, const std::string& name, mode_t mode) {
    // Duplicates the descriptor so the PendingFile owns its own copy and the caller keeps
    // folder_fd.
    int dir = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return failed();
    std::string tmp = next_pending_name();
    fs::path path = folder / tmp;
    // The folder is noted and the path registered before the file exists, so a file made just
    // before a kill is still found. On failure the registration is withdrawn.
    note_folder(folder);
    remove_at_process_end(path.string());
    // O_EXCL and O_NOFOLLOW mean an existing file or a link under the pending name is never
    // opened.
    int fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        Error e = failed();
        drop_from_process_end(path.string());
        ::close(dir);
        return e;
    }
    return PendingFile(dir, std::move(tmp), name, std::move(path), fd);
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : folder_fd_(o.folder_fd_), name_(std::move(o.name_)), target_name_(std::move(o.target_name_)),
      path_(std::move(o.path_)), fd_(o.fd_) {
    // The moved-from object keeps nothing, so its destructor neither closes nor unlinks anything.
    o.fd_ = -1;
    o.folder_fd_ = -1;
    o.path_.clear();
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    // A non-empty path means the file was never placed, so the pending file is removed.
    if (!path_.empty()) {
        ::unlinkat(folder_fd_, name_.c_str(), 0);
        drop_from_process_end(path_.string());
    }
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

Status PendingFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        // Retries interrupted writes and carries on after partial ones until every byte is
        // written.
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
    // Cleared even when close fails, so the descriptor is never closed twice and a second finish
    // returns success.
    fd_ = -1;
    if (rc != 0) return failed();
    return {};
}

Status PendingFile::place(bool replace, bool durable) {
    if (auto s = finish(durable); !s) return s;
    const char* from = name_.c_str();
    const char* to = target_name_.c_str();
    int rc = replace ? ::renameat(folder_fd_, from, folder_fd_, to) : rename_no_replace(folder_fd_, from, folder_fd_, to);
    // On failure the path stays set, so the destructor still removes the pending file.
    if (rc != 0) return failed();
    drop_from_process_end(path_.string());
    // Cleared so the destructor does not unlink what is now the target.
    path_.clear();
    if (durable) {
        // Opens a fresh descriptor because fsync fails on an O_PATH descriptor like the one
        // open_folder returns; a failed folder sync is ignored.
        int dir = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
    return {};
}

// The file is not synced to disk, and each stage's error gets its own prefix. The finish that
// place calls itself does nothing, because the file is already closed.
Status write_file_atomically(const fs::path& target, const std::string& data, bool replace) {
    auto file = PendingFile::create(target);
    if (!file) return with_context(Status(std::move(file).take_error()), "Failed to create file: ");
    if (auto s = file->write(data); !s) return with_context(std::move(s), "Failed to write file: ");
    if (auto s = file->finish(false); !s) return with_context(std::move(s), "Failed to write file: ");
    return with_context(file->place(replace, false), "Failed to rename file: ");
}

bool is_pending_file_name(std::string_view name) { return owner_of(name).has_value(); }

void remove_abandoned_pending_files(const fs::path& folder) {
    std::error_code ec;
    // An iteration error ends the scan without a report.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto owner = owner_of(name);
        if (!owner) continue;
        fs::path file = folder / name;
        // A file named after this process that it is not writing is from an earlier
        // process that had the same number.
        bool in_use = *owner == ::getpid() ? is_removed_at_process_end(file.string()) : is_running(*owner);
        if (!in_use) ::unlink(file.c_str());
    }
}

void note_pending_folders_in(const fs::path& path) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    // Switching journals empties noted, so every folder is written again to the new file. A failed
    // open leaves fd at -1, which turns noting off.
    if (j.fd >= 0) ::close(j.fd);
    j.noted.clear();
    j.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void remove_pending_files_noted_in(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::set<std::string> folders;
    // For example, "a\0b\0a" gives the folders a and b.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();  // cut short by a kill: the folder may be right all the same
        if (end > at) folders.insert(text.substr(at, end - at));
    }
    // The journal is emptied after its folders are handled, so they are not scanned again unless
    // they are noted again.
    for (const auto& f : folders) remove_abandoned_pending_files(f);
    (void)::truncate(path.c_str(), 0);
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    // Returns 0 on success, otherwise the errno of the rename or link that failed.
    return rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0 ? 0 : errno;
}

// Replaces place with a hard link to existing. The link is made under a pending name and renamed
// over place, so place keeps either its old file or the new one.
Status link_in_place(const fs::path& existing, const fs::path& place) {
    const fs::path folder = place.parent_path();
    const fs::path tmp = folder / next_pending_name();
    note_folder(folder);
    remove_at_process_end(tmp.string());
    Status s;
    if (::link(existing.c_str(), tmp.c_str()) != 0) {
        s = failed();
    } else if (::rename(tmp.c_str(), place.c_str()) != 0) {
        s = failed();
        ::unlink(tmp.c_str());
    }
    drop_from_process_end(tmp.string());
    return s;
}

Status sync_parent_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed();
    int rc = ::fsync(fd);
    // errno is saved before close, which could change it.
    int e = errno;
    ::close(fd);
    if (rc != 0) return errno_error(e);
    return {};
}

}  // namespace kl
