// The FLAC header repair reader: reads a file like the plain file, except that for a FLAC
// stream whose STREAMINFO minimum or maximum block size is below 16 the two 16-bit fields
// are replaced in memory on every read that covers them. The file is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace kl {

struct FlacHeaderReader {
    int fd = -1;                    // owned; closed when the reader is released
    uint64_t min_patch_offset = 0;  // offset of "fLaC" + 8
    uint64_t max_patch_offset = 0;  // offset of "fLaC" + 10
    uint64_t position = 0;          // always equal to the file's real position
    uint8_t min_bytes[2] = {0, 0};  // replacement minimum block size, big-endian
    uint8_t max_bytes[2] = {0, 0};  // replacement maximum block size, big-endian
    bool patch_active = false;

    FlacHeaderReader() = default;
    ~FlacHeaderReader();
    FlacHeaderReader(FlacHeaderReader&& o) noexcept;
    FlacHeaderReader& operator=(FlacHeaderReader&& o) noexcept;
    FlacHeaderReader(const FlacHeaderReader&) = delete;
    FlacHeaderReader& operator=(const FlacHeaderReader&) = delete;
};

// Takes ownership of fd (closed on error too); leaves the file position where it was.
Result<FlacHeaderReader> open_flac_header_reader(int fd);
// Bytes read, 0 at the end of the file.
Result<size_t> flac_header_reader_read(FlacHeaderReader& r, void* buf, size_t len);
enum class SeekOrigin { Start, Current, End };
Result<uint64_t> flac_header_reader_seek(FlacHeaderReader& r, SeekOrigin from, int64_t offset);
bool flac_header_reader_is_seekable(const FlacHeaderReader& r);
std::optional<uint64_t> flac_header_reader_byte_len(const FlacHeaderReader& r);

}  // namespace kl
