#include "scan/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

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
        if (!ctx_.identities.insert(id).second) return true;  // met before through another path

        auto ext = path_extension(path);
        if (!ext || !is_valid_utf8(*ext)) return true;
        std::string lower = ascii_lower(*ext);
        if (!supported_audio_extensions().count(lower)) return true;
        if (std::find(formats_.begin(), formats_.end(), lower) == formats_.end()) return true;
        if (!is_valid_utf8(path)) {
            ctx_.unnamed.emplace_back(escape_invalid_utf8(path), kInvalidNameReason);
            return true;
        }
        out_.files.push_back(path);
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

}  // namespace kl
