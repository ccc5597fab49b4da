#include "scan/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/file_names.h"
#include "base/utf8.h"

namespace kl {

const std::unordered_set<std::string>& supported_audio_extensions() {
    static const auto* set =
        new std::unordered_set<std::string>{"mp3", "wav", "flac", "m4a", "ogg", "aac", "wma", "ape"};
    return *set;
}

namespace {

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The checks every listed file passes: a supported, selected extension and a name that
// can be told in the result (else it is reported as skipped). Listed in `out` when passed.
void list_if_wanted(const std::string& path, const std::vector<std::string>& formats, WalkContext& ctx,
                    RootFileList& out) {
    auto ext = path_extension(path);
    if (!ext || !is_valid_utf8(*ext)) return;
    std::string lower = ascii_lower(*ext);
    if (!supported_audio_extensions().count(lower)) return;
    if (std::find(formats.begin(), formats.end(), lower) == formats.end()) return;
    if (!is_valid_utf8(path)) {
        ctx.unnamed.emplace_back(escape_invalid_utf8(path), kInvalidNameReason);
        return;
    }
    out.files.push_back(path);
}

// Whether `path` is one of the links the vault left to the file `id`.
bool is_retained_link(const std::string& path, const FileIdentity& id, const WalkContext& ctx) {
    auto it = ctx.retained_links.find(id);
    if (it == ctx.retained_links.end()) return false;
    std::error_code ec;
    const std::string normal = std::filesystem::absolute(path, ec).lexically_normal().string();
    return std::find(it->second.begin(), it->second.end(), normal) != it->second.end();
}

class Walker {
public:
    Walker(const std::vector<std::string>& formats, WalkContext& ctx, RootFileList& out)
        : formats_(formats), ctx_(ctx), out_(out) {}

    // One item of the walk: `path` as built from the root. False when the walk must stop.
    bool visit(const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return true;  // a broken link or a vanished entry
        if (ctx_.control.cancelled()) return false;
        ctx_.control.wait_while_paused();  // a cancel ends the wait; the next item's check stops the walk
        std::this_thread::yield();

        if (S_ISDIR(st.st_mode)) return descend(path, st);
        if (!S_ISREG(st.st_mode)) return true;

        struct stat own;
        if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return true;  // a link to a file

        FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        if (is_retained_link(path, id, ctx_)) {
            ctx_.deferred.push_back({out_.root, path, id});  // the kept file's own path comes first
            return true;
        }
        if (!ctx_.identities.insert(id).second) return true;  // met before through another path
        list_if_wanted(path, formats_, ctx_, out_);
        return true;
    }

private:
    bool descend(const std::string& path, const struct stat& st) {
        FileIdentity folder{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        if (!ctx_.folders.insert(folder).second) return true;  // already walked (or an ancestor)
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return true;
        // The folder's names are read whole first, so no handle stays open while
        // subfolders are walked.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (is_pending_file_name(e->d_name)) continue;  // a copy on its way, or one a killed process left
            names.emplace_back(e->d_name);
        }
        ::closedir(dir);
        for (const auto& name : names) {
            if (!visit(join_path(path, name))) return false;
        }
        return true;
    }

    const std::vector<std::string>& formats_;
    WalkContext& ctx_;
    RootFileList& out_;
};

}  // namespace

std::optional<RootFileList> walk_root(const std::string& root, const std::vector<std::string>& included_formats,
                                      WalkContext& ctx) {
    struct stat st;
    if (root.empty() || ::stat(root.c_str(), &st) != 0) return std::nullopt;
    RootFileList list{root, {}};
    Walker(included_formats, ctx, list).visit(root);
    std::sort(list.files.begin(), list.files.end());
    list.files.erase(std::unique(list.files.begin(), list.files.end()), list.files.end());
    return list;
}

void list_unmet_deferred_files(WalkContext& ctx, std::vector<RootFileList>& roots,
                               const std::vector<std::string>& included_formats) {
    for (const auto& d : ctx.deferred) {
        if (!ctx.identities.insert(d.identity).second) continue;  // listed under the kept path
        auto list = std::find_if(roots.begin(), roots.end(), [&](const RootFileList& r) { return r.root == d.root; });
        if (list == roots.end()) continue;
        list_if_wanted(d.path, included_formats, ctx, *list);
        std::sort(list->files.begin(), list->files.end());
        list->files.erase(std::unique(list->files.begin(), list->files.end()), list->files.end());
    }
    ctx.deferred.clear();
}

}  // namespace kl
