// Reading helpers the decoders share: whole reads, little- and big-endian fields, and an
// open that never blocks on a FIFO or a device.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kl::detail {

// Reads until `len` bytes are in or the file ends, at `offset` or (when negative) at the
// file position; a read interrupted by the system is retried. -1 on an error (errno set).
ssize_t read_up_to(int fd, uint8_t* buf, size_t len, int64_t offset = -1);

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Opens a file for reading without ever blocking on a FIFO or a device; -1 on an error.
int open_for_reading(const std::filesystem::path& path);

}  // namespace kl::detail
