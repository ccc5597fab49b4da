// Copying a file without ever writing into an existing one: the copy goes to a new file
// beside the destination, reaches the disk, and only then takes the destination's name.
// A destination that is one of several names of a file (a hard link) is replaced as a
// name; the other names keep their content.
#pragma once

#include <filesystem>

#include "base/atomic_file.h"
#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

// Copies the content of the regular file `from` into `into`, then gives it the source's
// permission bits, its owner where the system allows it, and its access and modification
// times. A source that is not a regular file is refused (of kind BadInput) before anything
// is read, so a FIFO or a device never blocks the copy. Errors: the system's text.
Status copy_file_into(const fs::path& from, PendingFile& into);

// Copies `from` to `to` as above, flushed to disk, then put at `to`: replacing what stands
// there, or with `replace` false refusing an existing `to` (of kind AlreadyExists).
// Nothing is left behind on failure. Errors: the system's text.
Status copy_file_safely(const fs::path& from, const fs::path& to, bool replace);

}  // namespace kl
