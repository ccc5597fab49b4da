/*
 * Makes and recognises the link a quarantine leaves where a file was. create_retained_link checks
 * the target, creates the link's folder, clears the place through clear_retained_place, then makes
 * a hard link or a relative symbolic link whose text comes from relative_link_target.
 * clear_retained_place is the same test the restore uses before moving a file back.
 * holds_retained_link matches by device and inode after following links.
 */
#include "vault/retained_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vault/file_copy.h"

namespace kl {

namespace {

Status make_symlink(const fs::path& link, const fs::path& target) {
    auto rel = relative_link_target(link, target);
    if (!rel) return std::move(rel).take_error();
    if (auto s = create_symlink_file(*rel, link); !s) return with_context(std::move(s).take_error(), "Failed to create symlink: ");
    return {};
}

// A hard link to what `target` names (a link among the way followed).
int make_hard_link(const fs::path& target, const fs::path& link) {
    // With AT_SYMLINK_FOLLOW, a target that is itself a symbolic link gets a hard link to the file
    // it leads to. Returning errno lets the Auto case fall back to a symbolic link without
    // building an error.
    return ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

bool holds_retained_link(const fs::path& place, const fs::path& kept) {
    struct stat p, k;
    // stat follows links for both paths, so a hard link and a symbolic link to the kept file both
    // match. A missing place or kept file gives false.
    return ::stat(place.c_str(), &p) == 0 && ::stat(kept.c_str(), &k) == 0 && S_ISREG(p.st_mode) &&
           p.st_dev == k.st_dev && p.st_ino == k.st_ino;
}

PlaceState clear_retained_place(const fs::path& place, const PlaceFacts& facts) {
    struct stat st;
    if (::lstat(place.c_str(), &st) != 0) return PlaceState::Empty;
    // A symbolic link counts as retained whatever it points to, as does a regular file with more
    // than one name. Bytes are compared only for a single-name regular file; folders and other
    // types fall through to Taken.
    bool retained = S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
    if (!retained && S_ISREG(st.st_mode)) {
        retained = (facts.kept && same_bytes(place, *facts.kept)) || (facts.returning && same_bytes(place, *facts.returning));
    }
    if (!retained) return PlaceState::Taken;
    (void)::unlink(place.c_str());
    return PlaceState::Cleared;
}

Status create_symlink_file(const fs::path& relative_target, const fs::path& link) {
    if (::symlink(relative_target.c_str(), link.c_str()) != 0) return errno_error(errno);
    return {};
}

Result<fs::path> relative_link_target(const fs::path& link, const fs::path& target) {
    fs::path folder = link.parent_path();
    // A bare file name has no parent folder and is refused rather than resolved against the
    // working folder.
    if (folder.empty()) return make_error(ErrorKind::BadInput, "Source link path has no parent directory");
    std::error_code ec;
    fs::path from = fs::canonical(folder, ec);
    if (ec) return make_error(error_kind_of(ec), "Failed to canonicalize source path: " + ec.message());
    fs::path to = fs::canonical(target, ec);
    if (ec) return make_error(error_kind_of(ec), "Failed to canonicalize target path: " + ec.message());

    auto f = from.begin();
    auto t = to.begin();
    while (f != from.end() && t != to.end() && *f == *t) ++f, ++t;
    fs::path rel;
    for (; f != from.end(); ++f) rel /= "..";
    for (; t != to.end(); ++t) rel /= *t;
    return rel;
}

Result<std::optional<RetainedLinkKind>> create_retained_link(const fs::path& target, const fs::path& link,
                                                             LinkType link_type) {
    using Made = std::optional<RetainedLinkKind>;
    if (link_type == LinkType::None) return Made();
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
        return make_error(ErrorKind::NotFound, "Link target file does not exist: " + target.string());
    }
    fs::path parent = link.parent_path();
    if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return make_error(error_kind_of(ec), "Failed to create parent folder: " + ec.message());
    }
    (void)clear_retained_place(link, {target, std::nullopt});

    switch (link_type) {
        case LinkType::Hardlink:
            if (int e = make_hard_link(target, link); e != 0) return errno_error(e, "Failed to create hardlink: ");
            return Made(RetainedLinkKind::Hard);
        case LinkType::Symlink:
            if (auto s = make_symlink(link, target); !s) return std::move(s).take_error();
            return Made(RetainedLinkKind::Symbolic);
        case LinkType::Auto:
            if (make_hard_link(target, link) == 0) return Made(RetainedLinkKind::Hard);
            // In Auto, errors from both attempts are dropped and an empty kind is returned, which
            // the quarantine records as no link.
            if (make_symlink(link, target)) return Made(RetainedLinkKind::Symbolic);
            return Made();
        case LinkType::None:
            break;
    }
    return Made();
}

}  // namespace kl
