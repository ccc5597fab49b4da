/*
 * Brings a quarantined file back from the vault and forgets records whose vault file is gone. Both
 * entry points hold the vault mutex for their whole run, which the quarantine move also takes, so
 * neither interleaves with a move into the vault. A restore looks up the record, checks that the
 * vault file is there and makes the original folder. It then clears what a quarantine left at the
 * original place, moves the file with move_entry, and deletes the record only after the move
 * succeeded.
 */
#include "vault/restore.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "store/vault_records.h"
#include "vault/move.h"
#include "vault/retained_link.h"
#include "vault/vault_paths.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr MoveTexts kOutOfVault{"Failed to move file back to original location: ",
                                "Failed to copy file back to original location: ",
                                "Failed to remove quarantined file after copying: "};

Error place_taken(std::string_view original) {
    return make_error(ErrorKind::AlreadyExists, "A file already exists at the original location: " + std::string(original));
}

}  // namespace

Status restore_from_vault(DbManager& db, std::string_view original_path, MoveObserver* steps) {
    std::lock_guard vault_lock(vault_mutex());

    auto found = lookup_quarantine_record(db, original_path);
    if (!found) return std::move(found).take_error();
    if (!*found) return make_error(ErrorKind::NotFound, "File record not found in quarantine vault database");
    const QuarantineRecord record = (*found)->record;
    const fs::path vault_file = record.quarantined_path;
    const fs::path original = record.original_path;

    struct stat st;
    // lstat is used, so a vault entry that is itself a symbolic link still counts as present. A
    // missing entry stops the restore before anything at the original place is touched.
    if (::lstat(vault_file.c_str(), &st) != 0) {
        return make_error(ErrorKind::NotFound, "Quarantined file not found: " + record.quarantined_path);
    }
    std::error_code ec;
    fs::create_directories(original.parent_path(), ec);
    if (ec) return make_error(error_kind_of(ec), "Failed to create destination directories: " + ec.message());

    // What may stand at the original place: the link this quarantine left, found by the
    // kept file it led to (also after a tag transfer gave that file new bytes and a new
    // name), or the same bytes as the file coming back.
    PlaceFacts facts{std::nullopt, vault_file};
    // A failed lookup of the link note is not an error here: facts.kept stays empty, and the place
    // can still be cleared as a symbolic link, a file with more names, or the same bytes as the
    // vault file.
    if (auto link = lookup_retained_link(db, record.original_path); link && *link) facts.kept = (*link)->kept_path;
    switch (clear_retained_place(original, facts)) {
        case PlaceState::Taken: return place_taken(record.original_path);
        case PlaceState::Cleared: tell(steps, MoveStep::PlaceCleared); break;
        case PlaceState::Empty: break;
    }

    MoveResult moved = move_entry(vault_file, original, kOutOfVault, steps);
    if (!moved.status) {
        // AlreadyExists from move_entry with nothing placed means an entry stands at the original
        // place. Callers get the same text as for a place found taken above.
        if (!moved.placed && moved.status.kind() == ErrorKind::AlreadyExists) return place_taken(record.original_path);
        return moved.status;
    }
    // The record goes only once the file stands at its original place. If deleting it fails, the
    // file is back but the record stays, and Withdrawn is not told.
    if (auto s = delete_quarantine_record(db, record.original_path); !s) return s;
    tell(steps, MoveStep::Withdrawn);
    return {};
}

Status forget_missing_vault_files(DbManager& db) {
    // Holding the mutex keeps a quarantine from writing a fresh record for a path between the gone
    // check and the deletion of the old record.
    std::lock_guard vault_lock(vault_mutex());
    auto records = list_quarantine_records(db);
    if (!records) return std::move(records).take_error();
    for (const auto& r : *records) {
        if (!vault_file_gone(r.record.quarantined_path)) continue;
        if (auto s = delete_quarantine_record(db, r.record.original_path); !s) return s;
    }
    return {};
}

}  // namespace kl
