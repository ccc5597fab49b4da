// Taking one file out of the library into the quarantine vault: the vault path mirrors
// the file's own path below the vault folder, the record is written before the file
// moves, and a link to the kept copy may be left where the file was.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "store/database.h"
#include "store/vault_records.h"
#include "vault/observer.h"

namespace kl {

struct QuarantineRequest {
    std::string file_path;       // the file to quarantine
    std::string quarantine_dir;  // the vault folder
    std::optional<std::string> retained_path;  // the kept file a link shall point to
    std::optional<std::string> link_type;      // "None", "Hardlink", "Symlink" or "Auto"
};

struct QuarantineOutcome {
    QuarantineRecord record;  // as written
    bool copied = false;      // the vault is on another volume
    Status link;              // the link's own outcome, which does not fail the quarantine
};

// Moves the file into the vault and records it; the file is always either at its place or
// in the vault and recorded. The record holds the file's absolute, normal path. A vault
// path already taken (by an earlier copy of the same path) is never replaced: the file
// gets the first free name beside it ("a (2).mp3"). Each step is told to `steps`.
Result<QuarantineOutcome> quarantine_move(DbManager& db, const QuarantineRequest& request,
                                          MoveObserver* steps = nullptr);

}  // namespace kl
