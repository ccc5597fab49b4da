#include "vault/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "store/vault_records.h"
#include "vault/file_copy.h"
#include "vault/retained_link.h"
#include "vault/tree_walk.h"
#include "vault/vault_paths.h"

namespace kl {

namespace {

constexpr const char* kRootFailed = "Failed to create destination directory: ";

bool is_folder(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The root, refused when it would leave the target or lie inside the source.
Status check_root(const fs::path& root, const fs::path& source, const fs::path& target) {
    auto root_real = resolved_path(root);
    auto target_real = resolved_path(target);
    auto source_real = resolved_path(source);
    if (!root_real || !target_real || !source_real) {
        const auto& failed = !root_real ? root_real : !target_real ? target_real : source_real;
        return make_error(failed.kind(), kRootFailed + failed.error());
    }
    if (!lies_within(root, target) || !lies_within(*root_real, *target_real)) {
        return make_error(ErrorKind::BadInput, "Export folder lies outside the target folder: " + root.string());
    }
    if (lies_within(*root_real, *source_real)) {
        return make_error(ErrorKind::BadInput, "Export folder lies inside the source folder: " + root.string());
    }
    return {};
}

// The folders below one open folder (whose descriptor it owns), each opened from the one
// above it without following a link and made where missing. The folders of the last file
// stay open for the next, which the depth-first walk mostly puts in the same folder.
class FolderChain {
public:
    FolderChain(int top, fs::path top_path) : top_(top), top_path_(std::move(top_path)) {}
    ~FolderChain() {
        for (auto& [name, fd] : chain_) ::close(fd);
        ::close(top_);
    }
    FolderChain(const FolderChain&) = delete;

    int top() const { return top_; }

    // The folder `relative` below the top (the top itself when empty). Error: the
    // system's text and the path, or that a link stands where the folder must be.
    Result<int> open(const fs::path& relative) {
        std::vector<std::string> parts;
        for (const auto& p : relative) {
            if (!p.empty() && p != ".") parts.push_back(p.string());
        }
        size_t keep = 0;
        while (keep < chain_.size() && keep < parts.size() && chain_[keep].first == parts[keep]) ++keep;
        while (chain_.size() > keep) {
            ::close(chain_.back().second);
            chain_.pop_back();
        }
        for (size_t i = keep; i < parts.size(); ++i) {
            const int parent = chain_.empty() ? top_ : chain_.back().second;
            int fd = open_below(parent, parts[i]);
            if (fd < 0) {
                int e = errno;
                fs::path at = top_path_;
                for (size_t j = 0; j <= i; ++j) at /= parts[j];
                struct stat st;
                if (::fstatat(parent, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    return make_error(ErrorKind::BadInput, "a link stands where a folder must be: " + at.string());
                }
                return with_path(e, at);
            }
            chain_.emplace_back(parts[i], fd);
        }
        return chain_.empty() ? top_ : chain_.back().second;
    }

private:
    static Error with_path(int e, const fs::path& at) {
        Error err = errno_error(e);
        err.message += ": " + at.string();
        return err;
    }

    // The folder `name` in the folder `parent`, made when missing; never through a link.
    static int open_below(int parent, const std::string& name) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(parent, name.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) return fd;
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        return ::openat(parent, name.c_str(), kFlags);
    }

    int top_;
    fs::path top_path_;
    std::vector<std::pair<std::string, int>> chain_;
};

std::string shown_name(const fs::path& file) {
    std::string name = file.has_filename() ? file.filename().string() : file.string();
    return replace_invalid_utf8(name);  // shown only; the copy goes by the bytes
}

// Whether what stands at `file` is still the link its quarantine left, so that the vault
// copy belongs there: it leads to the kept file, or holds the kept file's bytes. A record
// from before links were noted goes by the link's own evidence: a second name of a file.
bool still_holds_link(DbManager& db, const fs::path& file) {
    auto link = lookup_retained_link(db, file.native());
    if (link && *link) {
        const fs::path kept = (*link)->kept_path;
        return holds_retained_link(file, kept) || same_bytes(file, kept);
    }
    struct stat st;
    return link && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

// The vault copy to export in place of `file`, when it is recorded, still a regular file,
// and `file` is still the link its quarantine left.
std::optional<std::string> vault_copy_of(DbManager& db, const fs::path& file) {
    const std::string& text = file.native();
    if (!is_valid_utf8(text)) return std::nullopt;  // no record holds such a path
    auto found = lookup_quarantine_record(db, text);
    if (!found || !*found) return std::nullopt;
    if (!is_regular_file((*found)->record.quarantined_path)) return std::nullopt;
    if (!still_holds_link(db, file)) return std::nullopt;
    return (*found)->record.quarantined_path;
}

// The files that could not be copied: how many, and the first with its reason.
struct Failures {
    uint64_t count = 0;
    Error first;

    void add(Error e, const fs::path& file) {
        if (count++ == 0) {
            first = std::move(e);
            first.message += " (" + replace_invalid_utf8(file.string()) + ")";
        }
    }
};

// Opens `target` (made when missing, through whatever links the user's own path holds)
// and below it the export root, folder by folder: a descriptor of the root.
Result<int> open_root(const fs::path& target, const fs::path& root) {
    if (!is_folder(target)) {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return make_error(error_kind_of(ec), kRootFailed + ec.message());
    }
    int top = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return errno_error(errno, kRootFailed);
    FolderChain below_target(top, target);
    auto r = below_target.open(root.lexically_relative(target));
    if (!r) return with_context(std::move(r).take_error(), kRootFailed);
    int fd = ::fcntl(*r, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno_error(errno, kRootFailed);
    return fd;
}

}  // namespace

fs::path export_root(const fs::path& source, const fs::path& target, StructureMode structure_mode) {
    switch (structure_mode) {
        case StructureMode::Full: return mirrored_path(target, source);
        case StructureMode::Immediate: return source.has_filename() ? target / source.filename() : target;
        case StructureMode::Flat: break;
    }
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
    auto root_fd = open_root(target, root);
    if (!root_fd) return std::move(root_fd).take_error();
    FolderChain folders(*root_fd, root);

    observer.progress({0, 0, "Scanning directory...", ExportPhase::Scanning});
    uint64_t total = 0;
    walk_regular_files(source, [&](const fs::path&, const fs::path&) {
        ++total;
        return true;
    });

    uint64_t copied = 0;
    Failures failures;
    walk_regular_files(source, [&](const fs::path& file, const fs::path& relative) {
        auto folder = folders.open(relative.parent_path());
        if (!folder) {
            failures.add(with_context(std::move(folder).take_error(), "Failed to create subfolder: "), file);
            return true;
        }
        observer.progress({copied, total, shown_name(file), ExportPhase::Copying});
        const fs::path folder_path = root / relative.parent_path();
        const std::string name = relative.filename().string();
        auto vaulted = vault_copy_of(db, file);
        Status s = copy_file_to(vaulted ? fs::path(*vaulted) : file, *folder, folder_path, name, false);
        if (!s) {
            const char* context = vaulted ? "Failed to copy file from quarantine vault: " : "Failed to copy file: ";
            failures.add(with_context(std::move(s).take_error(), context), file);
            return true;
        }
        ++copied;
        return true;
    });

    // Once for the whole run: the answer comes after the copies are on the disk.
    if (::syncfs(folders.top()) != 0) return errno_error(errno, "Failed to write the export to disk: ");
    if (failures.count > 0) {
        Error e = std::move(failures.first);
        e.message.insert(0, std::to_string(failures.count) + " of " + std::to_string(total) +
                                " files could not be exported. The first: ");
        return e;
    }
    observer.progress({copied, total, "Export finished successfully!", ExportPhase::Complete});
    return {};
}

}  // namespace kl
