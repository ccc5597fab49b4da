#include "vault/move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "vault/file_copy.h"

namespace kl {

namespace {

// The link's own stored target, unchanged.
Result<std::string> read_link(const fs::path& p) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) return errno_error(errno);
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// The copy of `from` standing at `to`, on disk; or why not (nothing left at `to` then).
Status place_copy(const fs::path& from, const fs::path& to, MoveObserver* steps) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return errno_error(errno);
    if (S_ISLNK(st.st_mode)) {
        auto target = read_link(from);
        if (!target) return std::move(target).take_error();
        if (::symlink(target->c_str(), to.c_str()) != 0) return errno_error(errno);
        (void)sync_parent_folder(to);
        return {};
    }
    auto pending = PendingFile::create(to, 0600);
    if (!pending) return std::move(pending).take_error();
    if (auto s = copy_file_into(from, *pending); !s) return s;
    if (auto s = pending->finish(true); !s) return s;
    tell(steps, MoveStep::CopyFlushed);
    return pending->place(false, true);
}

// The file's immutable or append-only attribute, which even the superuser's removal obeys.
// Unknown (a file system without attributes, a file that cannot be opened) counts as none.
bool is_fixed(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool fixed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    ::close(fd);
    return fixed;
}

}  // namespace

Status check_removable(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno_error(errno);
    if (is_fixed(folder) || is_fixed(path)) return errno_error(EPERM);
    struct stat f, d;
    if (::stat(folder.c_str(), &d) != 0 || ::lstat(path.c_str(), &f) != 0) return errno_error(errno);
    const uid_t me = ::geteuid();
    if ((d.st_mode & S_ISVTX) && me != 0 && me != d.st_uid && me != f.st_uid) return errno_error(EPERM);
    return {};
}

MoveResult move_entry(const fs::path& from, const fs::path& to, const MoveTexts& texts, MoveObserver* steps) {
    MoveResult r;
    int e = rename_without_replacing(from, to);
    if (e == 0) {
        r.placed = true;
        tell(steps, MoveStep::Placed);
        return r;
    }
    if (e != EXDEV) {
        r.status = errno_error(e, texts.rename);
        return r;
    }
    r.copied = true;
    if (auto s = place_copy(from, to, steps); !s) {
        r.status = with_context(std::move(s).take_error(), texts.copy);
        return r;
    }
    r.placed = true;
    tell(steps, MoveStep::Placed);
    if (::unlink(from.c_str()) != 0) {
        r.status = errno_error(errno, texts.remove);
        return r;
    }
    // The removal is not flushed: lost in a crash, it leaves a recorded file twice, never none.
    tell(steps, MoveStep::SourceRemoved);
    return r;
}

std::mutex& vault_mutex() {
    static auto* m = new std::mutex;  // never destroyed: tasks may outlive main
    return *m;
}

}  // namespace kl
