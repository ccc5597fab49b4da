// Copying a folder tree into a target folder, with the vault copy of each quarantined file
// in place of the link its quarantine left.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "store/database.h"
#include "vault/observer.h"

namespace kl {

// Which folder receives the tree: the target followed by the source's whole path, the
// target followed by the source's last folder, or the target itself. In every mode the
// files keep their layout below the source.
enum class StructureMode { Full, Immediate, Flat };

struct ExportRequest {
    std::string source_dir;
    std::string target_dir;
    StructureMode structure_mode = StructureMode::Flat;
};

// The folder that receives the tree ("Immediate" of "/" is the target itself). Both paths
// in absolute_normal form.
std::filesystem::path export_root(const std::filesystem::path& source, const std::filesystem::path& target,
                                  StructureMode structure_mode);

// Copies every regular file below the source to the same place below the export root,
// each through a new file put in place once complete, so a file already in the target is
// replaced as a name and never written into; the holes of sparse files stay holes. Every
// folder below the target is opened from the one above it without following links, so
// nothing is written outside it. An export root that lies inside the source (it would copy
// its own copies) or outside the target is refused before anything is copied. A file
// that cannot be copied is counted and passed over; the answer then says how many and
// why the first failed. The copies reach the disk once, at the end, before the answer.
// Progress goes to `observer`.
Status export_tree(DbManager& db, const ExportRequest& request, ExportObserver& observer);

}  // namespace kl
