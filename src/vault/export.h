// Copying a folder tree into a target folder, with the vault copy of each quarantined file
// in place of what stands at its old place.
#pragma once

#include <string>

#include "base/result.h"
#include "store/database.h"
#include "vault/observer.h"

namespace kl {

struct ExportRequest {
    std::string source_dir;
    std::string target_dir;
    std::string structure_mode;  // "full", "immediate", anything else: the target itself
};

// The folder that receives the tree: "full" mirrors the whole source path below the
// target, "immediate" puts the source's last folder there (the target itself for "/"),
// any other mode is the target itself. Both paths in absolute_normal form.
std::filesystem::path export_root(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const std::string& structure_mode);

// Copies every regular file below the source to the same place below the export root,
// each through a new file put in place once complete, so a file already in the target is
// replaced as a name and never written into. An export root that lies inside the source
// (it would copy its own copies) or outside the target is refused before anything is
// copied. Progress goes to `observer`.
Status export_tree(DbManager& db, const ExportRequest& request, ExportObserver& observer);

}  // namespace kl
