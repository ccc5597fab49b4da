// The vault's records as the page's JSON: listed vault records and export progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/vault_records.h"
#include "vault/export.h"
#include "vault/observer.h"
#include "vault/retained_link.h"

namespace kl {

// The page's link types, matched exactly: "Hardlink", "Symlink", "Auto"; "None", none
// at all and any other text leave no link.
LinkType link_type_named(const std::optional<std::string>& name);

// The page's structure modes, matched exactly: "full", "immediate"; any other text
// ("flat" among them) exports into the target itself.
StructureMode structure_mode_named(std::string_view name);

// [{"originalPath", "quarantinedPath", "fileName", "fileSize"}, ...] in list order.
std::string quarantined_files_json(const std::vector<ListedQuarantineRecord>& records);

// {"filesCopied", "totalFiles", "currentFile", "phase"}, phase "scanning", "copying" or "complete".
std::string export_progress_json(const ExportProgress& p);

}  // namespace kl
