#include "vault/quarantine.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/file_names.h"
#include "vault/move.h"
#include "vault/retained_link.h"
#include "vault/vault_paths.h"

namespace kl {

namespace {

constexpr MoveTexts kIntoVault{"Failed to move file to quarantine: ", "Failed to copy file to quarantine: ",
                               "Failed to remove source file after copying: "};

Status ensure_folder(const fs::path& folder, std::string_view context) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error(error_kind_of(ec), std::string(context) + ec.message());
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the file goes: the mirror of its path below the vault, checked to stay inside the
// vault once links in the folders on the way are followed, and never the file itself.
Result<fs::path> vault_path_for(const fs::path& file, const fs::path& vault, const struct stat& source) {
    fs::path target = mirrored_path(vault, file);
    auto vault_real = resolved_path(vault);
    if (!vault_real) return make_error(vault_real.kind(), "Failed to create quarantine root directory: " + vault_real.error());
    auto folder_real = resolved_path(target.parent_path());
    if (!folder_real) return make_error(folder_real.kind(), "Failed to create destination directories: " + folder_real.error());
    if (!lies_within(target, vault) || !lies_within(*folder_real, *vault_real)) {
        return make_error(ErrorKind::BadInput, "Quarantine path lies outside the vault folder: " + target.string());
    }
    struct stat there;
    auto file_real = resolved_path(file.parent_path());
    bool itself = (file_real && *file_real / file.filename() == *folder_real / target.filename()) ||
                  (::stat(target.c_str(), &there) == 0 && same_file(there, source));
    if (itself) return make_error(ErrorKind::BadInput, "Cannot quarantine a file onto itself: " + file.string());
    return target;
}

// An earlier record of the same path: the link it left is never taken for a copy of the
// kept file, and its vault file is never left unlisted by a new record.
Status check_earlier_record(DbManager& db, const fs::path& file) {
    constexpr const char* kContext = "Failed to insert into QuarantinedFiles: ";
    auto link = lookup_retained_link(db, file.string());
    if (!link) return with_context(std::move(link).take_error(), kContext);
    if (*link && holds_retained_link(file, (*link)->kept_path)) {
        return make_error(ErrorKind::BadInput, "The file is the link left for a quarantined file, which can be restored "
                                               "from the vault: " + file.string());
    }
    auto found = lookup_quarantine_record(db, file.string());
    if (!found) return with_context(std::move(found).take_error(), kContext);
    if (*found && !vault_file_gone((*found)->record.quarantined_path)) {
        return make_error(ErrorKind::AlreadyExists,
                          "A file quarantined earlier from this path is still in the vault: " + (*found)->record.quarantined_path);
    }
    return {};
}

}  // namespace

Result<QuarantineOutcome> quarantine_move(DbManager& db, const QuarantineRequest& request, MoveObserver* steps) {
    std::lock_guard vault_lock(vault_mutex());

    struct stat source;
    if (::stat(request.file_path.c_str(), &source) != 0) {
        return make_error(ErrorKind::NotFound, "Source file does not exist: " + request.file_path);
    }
    if (!S_ISREG(source.st_mode)) {
        return make_error(ErrorKind::BadInput, "Source file is not a regular file: " + request.file_path);
    }
    const fs::path file = absolute_normal(request.file_path);
    const fs::path vault = absolute_normal(request.quarantine_dir);
    // Normalising drops ".." lexically; past a linked folder that names another place, and
    // the file moved must be the one asked for.
    struct stat given, named;
    if (::lstat(request.file_path.c_str(), &given) != 0 || ::lstat(file.c_str(), &named) != 0 || !same_file(given, named)) {
        return make_error(ErrorKind::BadInput, "Source file path names another file once normalised: " + request.file_path);
    }
    if (auto s = check_earlier_record(db, file); !s) return std::move(s).take_error();
    if (auto s = check_removable(file); !s) {
        return with_context(std::move(s).take_error(), "Source file cannot be removed from its folder: ");
    }

    struct stat st;
    if (::stat(vault.c_str(), &st) != 0) {
        if (auto s = ensure_folder(vault, "Failed to create quarantine root directory: "); !s) return std::move(s).take_error();
    }
    auto mirrored = vault_path_for(file, vault, source);
    if (!mirrored) return std::move(mirrored).take_error();
    if (auto s = ensure_folder(mirrored->parent_path(), "Failed to create destination directories: "); !s) {
        return std::move(s).take_error();
    }

    QuarantineOutcome out;
    out.record.original_path = file.string();
    out.record.quarantined_path = free_name_beside(*mirrored).string();
    out.record.file_name = path_file_name(out.record.original_path).value_or("Unknown");

    // Recorded before it moves, with the link it means to leave: a failure or an end of
    // the process in between leaves the file where it was, with a record that the
    // clean-up forgets. (A link noted but not made misleads nothing: every use of the
    // note checks what stands at the place.)
    const bool wants_link = request.retained_path && request.link_type != LinkType::None;
    std::optional<RetainedLink> intended;
    if (wants_link) {
        const auto kind = request.link_type == LinkType::Symlink ? RetainedLinkKind::Symbolic : RetainedLinkKind::Hard;
        intended = RetainedLink{out.record.original_path, absolute_normal(*request.retained_path).string(), kind};
    }
    auto previous = record_quarantine(db, request.file_path, out.record, intended);
    if (!previous) return std::move(previous).take_error();
    tell(steps, MoveStep::Recorded);

    MoveResult moved = move_entry(file, out.record.quarantined_path, kIntoVault, steps);
    out.copied = moved.copied;
    if (!moved.status) {
        // Not in the vault: the record goes (or the one it replaced comes back). When the
        // copy is complete but the source could not be removed, the copy goes too, so the
        // file stays in one place; only if that fails does the recorded copy stay.
        bool withdraw = !moved.placed || ::unlink(out.record.quarantined_path.c_str()) == 0;
        if (withdraw) (void)withdraw_quarantine(db, out.record, *previous);
        return std::move(moved.status).take_error();
    }

    if (wants_link) {
        out.link = create_retained_link(*request.retained_path, file, request.link_type);
        std::optional<RetainedLinkKind> made = out.link ? *out.link : std::nullopt;
        if (made != intended->kind) {
            // "Auto" left a symbolic link, or no link was made: the note says so.
            std::optional<RetainedLink> left;
            if (made) left = RetainedLink{intended->original_path, intended->kept_path, *made};
            (void)record_retained_link(db, out.record.original_path, left);
        }
    }
    return out;
}

}  // namespace kl
