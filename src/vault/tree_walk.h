// The walk of a folder tree for the export: depth first in the order the file system lists
// each folder, links never followed (only the starting folder is), at most ten folders
// open at a time, and every entry that cannot be read skipped.
#pragma once

#include <filesystem>
#include <functional>

namespace kl {

namespace fs = std::filesystem;

// Called for each regular file with its path and its path below the root; returning false
// ends the walk. Folders are entered, links and every other kind of entry (FIFOs, devices,
// sockets) are passed over: opening them could block the walk. Pending files (a copy on
// its way, or one a killed process left) are passed over too.
using RegularFileVisit = std::function<bool(const fs::path& file, const fs::path& relative)>;

// False when a visit ended the walk.
bool walk_regular_files(const fs::path& root, const RegularFileVisit& visit);

inline constexpr size_t kMaxOpenFolders = 10;

}  // namespace kl
