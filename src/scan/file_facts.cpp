/*
 * Reads a path's size and modification time through stat, following links, for the scan's stages.
 */
#include "scan/file_facts.h"

#include <sys/stat.h>

namespace kl {

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp s;
    s.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds combine into milliseconds; for example, 5 s and 999,999,999 ns give
    // 5999.
    s.modified_ms = st.st_mtim.tv_sec < 0 ? 0
                                          : static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return s;
}

}  // namespace kl
