/*
 * Wraps POSIX reads so that short reads and EINTR are handled, and opens files without blocking on
 * a FIFO.
 */
#include "media/detail/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kl::detail {

ssize_t read_up_to(int fd, uint8_t* buf, size_t len, int64_t offset) {
    size_t got = 0;
    while (got < len) {
        // A negative offset reads at the file position and advances it. Otherwise pread reads at
        // offset plus got and leaves the position alone: with len 10 and a first read of 4, the
        // next pread starts at offset+4 and asks for 6.
        ssize_t n = offset < 0 ? ::read(fd, buf + got, len - got)
                               : ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        // End of file returns the short count.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int open_for_reading(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. It is cleared afterwards so
    // that reads block normally.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace kl::detail
