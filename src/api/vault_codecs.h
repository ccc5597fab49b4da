// The vault's records as the page's JSON: listed vault records and export progress.
#pragma once

#include <string>
#include <vector>

#include "store/vault_records.h"
#include "vault/observer.h"

namespace kl {

// [{"originalPath", "quarantinedPath", "fileName", "fileSize"}, ...] in list order.
std::string quarantined_files_json(const std::vector<ListedQuarantineRecord>& records);

// {"filesCopied", "totalFiles", "currentFile", "phase"}, phase "scanning", "copying" or "complete".
std::string export_progress_json(const ExportProgress& p);

}  // namespace kl
