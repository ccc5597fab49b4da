#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kl {

namespace fs = std::filesystem;

namespace {

Status failed(const char* what) { return errno_error(errno, std::string(what) + ": "); }

}  // namespace

Status write_file_atomically(const fs::path& target, const std::string& data, bool replace) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(getpid()) +
                                           "-" + std::to_string(counter.fetch_add(1)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return failed("Failed to create file");
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Status s = failed("Failed to write file");
            ::close(fd);
            ::unlink(tmp.c_str());
            return s;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        Status s = failed("Failed to write file");
        ::unlink(tmp.c_str());
        return s;
    }
    if (replace) {
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            Status s = failed("Failed to rename file");
            ::unlink(tmp.c_str());
            return s;
        }
        return {};
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        // File systems without the no-replace rename: a hard link also refuses an existing name.
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return {};
        }
    }
    Status s = failed("Failed to rename file");
    ::unlink(tmp.c_str());
    return s;
}

}  // namespace kl
