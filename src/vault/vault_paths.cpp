/*
 * Builds and compares the paths the vault and the export use. absolute_normal and resolved_path
 * give one spelling per place, mirrored_path and lies_within place paths under a folder and test
 * them, and vault_file_gone and free_name_beside probe the disk with lstat, so a link is judged
 * itself and not its target.
 */
#include "vault/vault_paths.h"

#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <system_error>

namespace kl {

fs::path absolute_normal(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path normal = abs.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last part, so "/a/c/" would not
    // equal "/a/c". Taking the parent drops that part, and a bare root such as "/" has no relative
    // path and is kept.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

fs::path mirrored_path(const fs::path& folder, const fs::path& path) {
    fs::path below = path.relative_path();
    return below.empty() ? folder : folder / below;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

Result<fs::path> resolved_path(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return make_error(error_kind_of(ec), ec.message());
    return absolute_normal(r);
}

bool vault_file_gone(const fs::path& vault_file) {
    struct stat st;
    // Only an lstat failure with ENOENT goes on; a dangling link or any other error answers false.
    if (::lstat(vault_file.c_str(), &st) == 0 || errno != ENOENT) return false;
    return ::stat(vault_file.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path free_name_beside(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path;
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    // No upper bound: n counts up until lstat fails on a candidate.
    for (unsigned n = 2;; ++n) {
        fs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    }
}

}  // namespace kl
