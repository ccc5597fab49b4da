/*
 * Wraps a file descriptor so that reads return the file's bytes, except that a FLAC stream's
 * STREAMINFO minimum and maximum block sizes are overwritten in the caller's buffer when they are
 * too small. open_flac_header_reader must run first. It skips a leading ID3v2 tag, reads the
 * stream header once, picks the replacement bytes and their absolute offsets, and puts the
 * position back. Reads and seeks then go straight to the descriptor, with position tracking the
 * offset so that each read can tell whether it covered a patched field.
 */
#include "media/flac_header_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/detail/flac_header_reader.h"
#include "media/detail/io.h"

namespace kl {

using detail::be16;
using detail::read_up_to;

FlacHeaderReader::~FlacHeaderReader() {
    if (fd >= 0) ::close(fd);
}

// The member initializers run first, so fd is -1 and the assignment below closes nothing before
// taking o's state.
FlacHeaderReader::FlacHeaderReader(FlacHeaderReader&& o) noexcept { *this = std::move(o); }

FlacHeaderReader& FlacHeaderReader::operator=(FlacHeaderReader&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = o.fd;
        // Leaves o without a descriptor, so its destructor does not close the one moved here.
        o.fd = -1;
        min_patch_offset = o.min_patch_offset;
        max_patch_offset = o.max_patch_offset;
        position = o.position;
        std::memcpy(min_bytes, o.min_bytes, 2);
        std::memcpy(max_bytes, o.max_bytes, 2);
        patch_active = o.patch_active;
    }
    return *this;
}

namespace detail {

std::optional<FlacBlockSizes> flac_block_size_repair(uint16_t min, uint16_t max) {
    if (min >= kFlacHeaderPatchMin && max >= kFlacHeaderPatchMin) return std::nullopt;
    // The decoder rejects every frame longer than the stated maximum, and a header this
    // broken says nothing reliable about the real block sizes: allow the largest one.
    FlacBlockSizes r;
    // A minimum already at or above kFlacHeaderPatchMin is kept as read, even when only the
    // maximum was too small.
    r.min = min < kFlacHeaderPatchMin ? static_cast<uint16_t>(kFlacHeaderPatchMin) : min;
    r.max = kFlacLargestBlockSize;
    return r;
}

}  // namespace detail

Result<FlacHeaderReader> open_flac_header_reader(int fd) {
    // fail(errno) evaluates errno before the call, so close cannot overwrite the error code that
    // gets reported.
    auto fail = [fd](int e) {
        ::close(fd);
        return errno_error(e);
    };
    off_t orig = ::lseek(fd, 0, SEEK_CUR);
    if (orig < 0) return fail(errno);
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errno);

    uint8_t head[10];
    ssize_t n = read_up_to(fd, head, sizeof head);
    if (n < 0) {
        int e = errno;
        (void)::lseek(fd, orig, SEEK_SET);
        return fail(e);
    }
    uint64_t b = 0;
    // A file shorter than ten bytes, or one without an ID3v2 tag, leaves b at 0, so the stream
    // header is looked for at the start of the file.
    if (n == 10 && std::memcmp(head, "ID3", 3) == 0) {
        // Each size byte carries seven bits. For size bytes 00 00 02 01 the tag body is 2*128+1 =
        // 257 bytes and b = 267, just past the ten-byte header.
        uint64_t s = (static_cast<uint64_t>(head[6] & 0x7F) << 21) | (static_cast<uint64_t>(head[7] & 0x7F) << 14) |
                     (static_cast<uint64_t>(head[8] & 0x7F) << 7) | static_cast<uint64_t>(head[9] & 0x7F);
        b = s + 10;
    }
    if (::lseek(fd, static_cast<off_t>(b), SEEK_SET) < 0) return fail(errno);
    // Twelve bytes cover "fLaC", the four-byte metadata block header, and the two 16-bit block
    // sizes at offsets 8 and 10.
    uint8_t fl[12];
    ssize_t m = read_up_to(fd, fl, sizeof fl);
    if (m < 0) {
        int e = errno;
        (void)::lseek(fd, orig, SEEK_SET);
        return fail(e);
    }
    if (::lseek(fd, orig, SEEK_SET) < 0) return fail(errno);

    FlacHeaderReader r;
    r.fd = fd;
    r.min_patch_offset = b + 8;
    r.max_patch_offset = b + 10;
    r.position = static_cast<uint64_t>(orig);
    // A short read or a missing "fLaC" leaves patch_active false, so every read passes through
    // unchanged.
    if (m == 12 && std::memcmp(fl, "fLaC", 4) == 0) {
        if (auto fix = detail::flac_block_size_repair(be16(fl + 8), be16(fl + 10))) {
            r.min_bytes[0] = static_cast<uint8_t>(fix->min >> 8);
            r.min_bytes[1] = static_cast<uint8_t>(fix->min & 0xFF);
            r.max_bytes[0] = static_cast<uint8_t>(fix->max >> 8);
            r.max_bytes[1] = static_cast<uint8_t>(fix->max & 0xFF);
            r.patch_active = true;
        }
    }
    return r;
}

Result<size_t> flac_header_reader_read(FlacHeaderReader& r, void* buf, size_t len) {
    const uint64_t old = r.position;
    ssize_t n;
    do {
        n = ::read(r.fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno_error(errno);
    r.position = old + static_cast<uint64_t>(n);
    if (n > 0 && r.patch_active) {
        auto* out = static_cast<uint8_t*>(buf);
        const uint64_t end = old + static_cast<uint64_t>(n);
        auto patch = [&](uint64_t at, const uint8_t* bytes) {
            // Writes only the part of the two-byte field that falls inside this read. Example:
            // with the field at 108 and a 9-byte read from 100, end is 109, so k runs 108..108 and
            // out[8] gets bytes[0]. A later read starting at 109 supplies bytes[1].
            for (uint64_t k = std::max(old, at); k < std::min(at + 2, end); ++k) out[k - old] = bytes[k - at];
        };
        patch(r.min_patch_offset, r.min_bytes);
        patch(r.max_patch_offset, r.max_bytes);
    }
    return static_cast<size_t>(n);
}

Result<uint64_t> flac_header_reader_seek(FlacHeaderReader& r, SeekOrigin from, int64_t offset) {
    int whence = from == SeekOrigin::Start ? SEEK_SET : from == SeekOrigin::End ? SEEK_END : SEEK_CUR;
    off_t p = ::lseek(r.fd, static_cast<off_t>(offset), whence);
    if (p < 0) return errno_error(errno);
    // Taken from lseek's result rather than computed, so position matches the descriptor after any
    // seek.
    r.position = static_cast<uint64_t>(p);
    return r.position;
}

bool flac_header_reader_is_seekable(const FlacHeaderReader& r) {
    struct stat st;
    return ::fstat(r.fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> flac_header_reader_byte_len(const FlacHeaderReader& r) {
    struct stat st;
    if (::fstat(r.fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace kl
