#include "vault/export.h"

#include <sys/stat.h>

#include <system_error>

#include "base/utf8.h"
#include "store/vault_records.h"
#include "vault/file_copy.h"
#include "vault/tree_walk.h"
#include "vault/vault_paths.h"

namespace kl {

namespace {

bool is_folder(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status create_folders(const fs::path& folder, std::string_view context) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error(error_kind_of(ec), std::string(context) + ec.message());
    return {};
}

// The root, refused when it would leave the target or lie inside the source.
Status check_root(const fs::path& root, const fs::path& source, const fs::path& target) {
    auto root_real = resolved_path(root);
    auto target_real = resolved_path(target);
    auto source_real = resolved_path(source);
    if (!root_real || !target_real || !source_real) {
        const auto& failed = !root_real ? root_real : !target_real ? target_real : source_real;
        return make_error(failed.kind(), "Failed to create destination directory: " + failed.error());
    }
    if (!lies_within(root, target) || !lies_within(*root_real, *target_real)) {
        return make_error(ErrorKind::BadInput, "Export folder lies outside the target folder: " + root.string());
    }
    if (lies_within(*root_real, *source_real)) {
        return make_error(ErrorKind::BadInput, "Export folder lies inside the source folder: " + root.string());
    }
    return {};
}

std::string shown_name(const fs::path& file) {
    std::string name = file.has_filename() ? file.filename().string() : file.string();
    return replace_invalid_utf8(name);  // shown only; the copy goes by the bytes
}

// The vault copy recorded for `file` when it is still a regular file.
std::optional<std::string> vault_copy_of(DbManager& db, const fs::path& file) {
    const std::string& text = file.native();
    if (!is_valid_utf8(text)) return std::nullopt;  // no record holds such a path
    auto found = lookup_quarantine_record(db, text);
    if (!found || !*found) return std::nullopt;
    if (!is_regular_file((*found)->record.quarantined_path)) return std::nullopt;
    return (*found)->record.quarantined_path;
}

}  // namespace

fs::path export_root(const fs::path& source, const fs::path& target, const std::string& structure_mode) {
    if (structure_mode == "full") return mirrored_path(target, source);
    if (structure_mode == "immediate") return source.has_filename() ? target / source.filename() : target;
    return target;
}

Status export_tree(DbManager& db, const ExportRequest& request, ExportObserver& observer) {
    if (!is_folder(request.source_dir)) {
        return make_error(ErrorKind::NotFound, "Source directory does not exist or is not a folder");
    }
    const fs::path source = absolute_normal(request.source_dir);
    const fs::path target = absolute_normal(request.target_dir);
    const fs::path root = export_root(source, target, request.structure_mode);
    if (auto s = check_root(root, source, target); !s) return s;
    if (auto s = create_folders(root, "Failed to create destination directory: "); !s) return s;

    observer.progress({0, 0, "Scanning directory...", ExportPhase::Scanning});
    uint64_t total = 0;
    walk_regular_files(source, [&](const fs::path&, const fs::path&) {
        ++total;
        return true;
    });

    uint64_t copied = 0;
    Status failure;
    walk_regular_files(source, [&](const fs::path& file, const fs::path& relative) {
        fs::path destination = root / relative;
        if (auto s = create_folders(destination.parent_path(), "Failed to create subfolder: "); !s) {
            failure = std::move(s);
            return false;
        }
        observer.progress({copied, total, shown_name(file), ExportPhase::Copying});
        if (auto vaulted = vault_copy_of(db, file)) {
            if (auto s = copy_file_safely(*vaulted, destination, true); !s) {
                failure = with_context(std::move(s).take_error(), "Failed to copy file from quarantine vault: ");
                return false;
            }
        } else if (auto s = copy_file_safely(file, destination, true); !s) {
            failure = with_context(std::move(s).take_error(), "Failed to copy file: ");
            return false;
        }
        ++copied;
        return true;
    });
    if (!failure) return failure;
    observer.progress({copied, total, "Export finished successfully!", ExportPhase::Complete});
    return {};
}

}  // namespace kl
