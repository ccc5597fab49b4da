#include "vault/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kl {

namespace {

// Copies every byte from `in` to `out`: in the kernel where it can, else through a buffer.
Status copy_bytes(int in, int out) {
    bool kernel_copy = true;
    std::vector<char> buf;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
                return errno_error(errno);
            }
            kernel_copy = false;  // carries on where the kernel stopped: the offsets moved with it
            buf.resize(size_t{1} << 20);
        }
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno_error(errno);
            }
            done += w;
        }
    }
}

}  // namespace

Status copy_file_into(const fs::path& from, PendingFile& into) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) return errno_error(errno);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        return errno_error(e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return make_error(ErrorKind::BadInput, S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file");
    }
    Status s = copy_bytes(in, into.fd());
    ::close(in);
    if (!s) return s;
    (void)::fchown(into.fd(), st.st_uid, st.st_gid);  // only a privileged process may give files away
    if (::fchmod(into.fd(), st.st_mode & 07777) != 0) return errno_error(errno);  // after: chown clears set-id bits
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(into.fd(), times) != 0) return errno_error(errno);
    return {};
}

Status copy_file_safely(const fs::path& from, const fs::path& to, bool replace) {
    auto pending = PendingFile::create(to, {}, 0600);
    if (!pending) return std::move(pending).take_error();
    if (auto s = copy_file_into(from, *pending); !s) return s;
    return pending->place(replace, true);
}

}  // namespace kl
