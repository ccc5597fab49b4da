// The directory walk: links followed, each folder walked once per run, each file (by
// device and inode) listed once, extensions filtered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/scan_control.h"
#include "scan/model.h"

namespace kl {

// The extensions the walker knows (lower case, without the dot).
const std::unordered_set<std::string>& supported_audio_extensions();

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity& id) const noexcept {
        return std::hash<uint64_t>()(id.device * 0x9E3779B97F4A7C15ull ^ id.inode);
    }
};

using FileIdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

// One walked root: the root as passed and its audio files, sorted byte-wise, unique.
struct RootFileList {
    std::string root;
    std::vector<std::string> files;
};

// A path met whose file may be listed under another name, and the root it was met in.
struct DeferredFile {
    std::string root;
    std::string path;
    FileIdentity identity;
};

// What one run's walks share: the scan's control, the identities of files met so far,
// the folders already walked (a folder reached again through a link, a repeated root or a
// loop back to an ancestor is not walked twice), and the audio files whose path is not
// valid UTF-8 (they cannot be named in the result without naming some other file, so they
// are reported as skipped instead). `retained_links` names, by the identity of the kept
// file, the absolute normal paths where the vault left a hard link to it: such a path is
// listed only when the walks meet the file under no other name (`deferred` until then).
struct WalkContext {
    const ScanControl& control;
    FileIdentitySet identities;
    FileIdentitySet folders;
    ScanFailureList unnamed;  // (path with bytes escaped as \xNN, reason)
    std::unordered_map<FileIdentity, std::vector<std::string>, FileIdentityHash> retained_links = {};
    std::vector<DeferredFile> deferred = {};
};

inline constexpr const char* kInvalidNameReason = "File name is not valid UTF-8; the file was not scanned";

// Walks one root: links followed, a file met twice listed once, extensions filtered by
// `included_formats`. Nothing when the root cannot be reached. A cancel stops the walk
// and keeps what was found; a pause holds it.
std::optional<RootFileList> walk_root(const std::string& root, const std::vector<std::string>& included_formats,
                                      WalkContext& ctx);

// After every root is walked: lists each deferred path whose file no other name brought
// in, in the list of the root it was met in (kept sorted).
void list_unmet_deferred_files(WalkContext& ctx, std::vector<RootFileList>& roots,
                               const std::vector<std::string>& included_formats);

}  // namespace kl
