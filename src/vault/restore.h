// Bringing a quarantined file back to where it came from, and forgetting the records
// whose vault file is gone.
#pragma once

#include <string_view>

#include "base/result.h"
#include "store/database.h"
#include "vault/observer.h"

namespace kl {

// Moves the vault file of the record of `original_path` back and deletes the record. What
// stands at the original place is removed only when nothing is lost with it (the link the
// quarantine left, or the same bytes as the file coming back: clear_retained_place, with
// the kept file the record's link led to); the user's own different file there stops the
// restore with "A file already exists at the original location: " and the path, and
// nothing changes. Each step is told to `steps`.
Status restore_from_vault(DbManager& db, std::string_view original_path, MoveObserver* steps = nullptr);

// Deletes each record whose vault file is missing from a folder that is there. A record
// whose folder is missing too (a vault on a drive not plugged in) or cannot be examined
// is kept. The first deletion error ends it, with what was deleted before staying so.
Status forget_missing_vault_files(DbManager& db);

}  // namespace kl
