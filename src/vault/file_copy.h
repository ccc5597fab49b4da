// Copying a file without ever writing into an existing one: the copy goes to a new file
// beside the destination and only then takes the destination's name. A destination that
// is one of several names of a file (a hard link) is replaced as a name; the other names
// keep their content.
#pragma once

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

// Copies the content of the regular file `from` into `into` (the holes of a sparse file
// stay holes), then gives it the source's permission bits, its owner where the system
// allows it, and its access and modification times. A source that is not a regular file
// is refused (of kind BadInput) before anything is read, so a FIFO or a device never
// blocks the copy. Errors: the system's text.
Status copy_file_into(const fs::path& from, PendingFile& into);

// Copies `from` as above to `name` in the folder open as `folder_fd` (its path `folder`),
// replacing what stands there. With `durable` the copy reaches the disk before it takes
// the name; without, the caller flushes. Nothing is left behind on failure. Errors: the
// system's text.
Status copy_file_to(const fs::path& from, int folder_fd, const fs::path& folder, const std::string& name, bool durable);

// Whether both are regular files (links followed) with the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b);

}  // namespace kl
