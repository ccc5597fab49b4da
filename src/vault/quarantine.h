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
#include "vault/retained_link.h"

namespace kl {

struct QuarantineRequest {
    std::string file_path;       // the file to quarantine
    std::string quarantine_dir;  // the vault folder
    std::optional<std::string> retained_path;  // the kept file a link shall point to
    LinkType link_type = LinkType::None;
};

struct QuarantineOutcome {
    QuarantineRecord record;  // as written
    bool copied = false;      // the vault is on another volume
    Result<std::optional<RetainedLinkKind>> link = std::optional<RetainedLinkKind>();  // does not fail the quarantine
};

// Moves the file into the vault and records it; the file is always either at its place or
// in the vault and recorded. The record holds the file's absolute, normal path. A vault
// path already taken (by a file no record lists) is never replaced: the file gets the
// first free name beside it ("a (2).mp3"). A record is never replaced while its vault file
// may exist, and the link a quarantine left is never taken for a copy: both are refused.
// A source that cannot be taken out of its folder is refused before anything is copied.
// A link made is recorded with the record. Each step is told to `steps`.
Result<QuarantineOutcome> quarantine_move(DbManager& db, const QuarantineRequest& request,
                                          MoveObserver* steps = nullptr);

}  // namespace kl
