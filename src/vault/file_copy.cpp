/*
 * Copies regular files into a PendingFile and compares two files' bytes. copy_file_into opens and
 * checks the source, then chooses copy_sparse when fewer blocks are allocated than the size
 * implies, or copy_range to the end otherwise; after the bytes it copies owner, mode and times in
 * that order. copy_sparse finds each data extent with SEEK_DATA and SEEK_HOLE and hands it to
 * copy_range, which tries copy_file_range first and falls back to a 1 MiB buffer written through
 * write_all. copy_file_to wraps this in creating and placing the PendingFile.
 */
#include "vault/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kl {

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// These errors mean the kernel cannot copy between these two descriptors, so copy_range switches
// to the buffer instead of failing; any other errno ends the copy.
bool kernel_copy_unsupported(int e) { return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }

Status write_all(int out, const char* data, size_t n, off_t* at) {
    for (size_t done = 0; done < n;) {
        // With `at`, pwrite leaves the descriptor's offset alone and writes at *at plus what is
        // already done; without it, write uses and advances the descriptor's own offset.
        ssize_t w = at ? ::pwrite(out, data + done, n - done, *at + static_cast<off_t>(done))
                       : ::write(out, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        done += static_cast<size_t>(w);
    }
    // The caller's offset moves once, by the whole `n`, only after every byte is written.
    if (at) *at += static_cast<off_t>(n);
    return {};
}

// Copies from `in` to `out`: `length` bytes from offset `at` (in both files), or with
// `length` < 0 everything from the current offsets to the end. In the kernel where it
// can, else through a buffer.
Status copy_range(int in, int out, off_t at, off_t length) {
    const bool to_end = length < 0;
    off_t in_at = at, out_at = at;
    // Null offset pointers make copy_file_range, read and write use and advance the descriptors'
    // offsets. Otherwise in_at and out_at carry the position and the descriptors' offsets stay
    // put.
    off_t* in_pos = to_end ? nullptr : &in_at;
    off_t* out_pos = to_end ? nullptr : &out_at;
    bool kernel_copy = true;
    std::vector<char> buf;
    while (to_end || length > 0) {
        // Each request is kBufferSize << 10, which is 1 GiB, for the kernel; the buffered path
        // below clamps it to buf.size(), 1 MiB.
        size_t want = to_end ? kBufferSize << 10 : static_cast<size_t>(std::min<off_t>(length, kBufferSize << 10));
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, in_pos, out, out_pos, want, 0);
            if (n > 0) {
                if (!to_end) length -= n;
                continue;
            }
            // Zero bytes copied means the source has no more data at this offset, so the range or
            // file is done.
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (!kernel_copy_unsupported(errno)) return errno_error(errno);
            kernel_copy = false;  // carries on where the kernel stopped: the offsets moved with it
            buf.resize(kBufferSize);
        }
        size_t chunk = std::min(want, buf.size());
        ssize_t n = to_end ? ::read(in, buf.data(), chunk) : ::pread(in, buf.data(), chunk, in_at);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (auto s = write_all(out, buf.data(), static_cast<size_t>(n), out_pos); !s) return s;
        if (!to_end) {
            in_at += n;
            length -= n;
        }
    }
    return {};
}

// A file with holes: only its data is copied, at the same offsets, and the copy is given
// the source's length, so the holes stay holes.
Status copy_sparse(int in, int out, off_t size) {
    for (off_t pos = 0; pos < size;) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            // SEEK_DATA gives ENXIO when no data lies at or after pos.
            if (errno == ENXIO) break;  // only a hole is left
            return errno_error(errno);
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return errno_error(errno);
        if (auto s = copy_range(in, out, data, hole - data); !s) return s;
        pos = hole;
    }
    // This sets the copy's full length, so a trailing hole survives. For example, a 10 MiB file
    // with data only in its first 4 KiB gets 4 KiB copied, then is extended to 10 MiB.
    if (::ftruncate(out, size) != 0) return errno_error(errno);
    return {};
}

}  // namespace

Status copy_file_into(const fs::path& from, PendingFile& into) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer before fstat lets it be refused.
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
    // st_blocks counts 512-byte units. A 1 MiB file with 8 blocks (4 KiB allocated) takes the
    // sparse path.
    const bool has_holes = static_cast<off_t>(st.st_blocks) * 512 < st.st_size;
    Status s = has_holes ? copy_sparse(in, into.fd(), st.st_size) : copy_range(in, into.fd(), 0, -1);
    ::close(in);
    if (!s) return s;
    (void)::fchown(into.fd(), st.st_uid, st.st_gid);  // only a privileged process may give files away
    if (::fchmod(into.fd(), st.st_mode & 07777) != 0) return errno_error(errno);  // after: chown clears set-id bits
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(into.fd(), times) != 0) return errno_error(errno);
    return {};
}

Status copy_file_to(const fs::path& from, int folder_fd, const fs::path& folder, const std::string& name, bool durable) {
    // 0600 holds only until copy_file_into applies the source's mode.
    auto pending = PendingFile::create_in(folder_fd, folder, name, 0600);
    if (!pending) return std::move(pending).take_error();
    if (auto s = copy_file_into(from, *pending); !s) return s;
    return pending->place(true, durable);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fa < 0) return false;
    int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    struct stat sa, sb;
    bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
                sa.st_size == sb.st_size;
    // Two names of one inode are the same bytes without reading either.
    if (same && !(sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)) {
        std::vector<char> ba(kBufferSize), bb(kBufferSize);
        for (;;) {
            ssize_t na = ::read(fa, ba.data(), ba.size());
            if (na <= 0) {
                // A clean end of `a` counts as equal only if `b` also ends here; a read error on
                // `a` (na < 0) makes them differ.
                same = na == 0 && ::read(fb, bb.data(), 1) == 0;
                break;
            }
            ssize_t got = 0;
            while (got < na) {
                ssize_t nb = ::read(fb, bb.data() + got, static_cast<size_t>(na - got));
                // An early end or error on `b` leaves got short of na, which makes the files
                // differ.
                if (nb <= 0) break;
                got += nb;
            }
            if (got != na || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
                same = false;
                break;
            }
        }
    }
    ::close(fa);
    ::close(fb);
    return same;
}

}  // namespace kl
