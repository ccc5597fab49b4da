// Shared pieces of the vault tests: a home, a library and a vault folder driven through
// kl-invoke one command per run (as the page awaits each), file contents, and a small
// tmpfs for a second volume or a full disk.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace kltest {

namespace fs = std::filesystem;
using nlohmann::json;

std::string random_bytes(size_t n, unsigned seed);

// A tmpfs of `size` (for example "1m") on a fresh folder, unmounted at the end. Where
// mounting is refused (no privilege on this machine) `mounted()` is false and `why()` says why.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const std::string& s) const { return dir_.path() / s; }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// A folder on another volume than the temporary folder (under /dev/shm), removed at the
// end; `path` is empty when it could not be made.
struct OtherVolume {
    fs::path path;
    OtherVolume();
    ~OtherVolume();
    OtherVolume(const OtherVolume&) = delete;
};

// `count` CJK characters (three bytes each) followed by `ending`: 81 of them and ".flac"
// make a name of 248 bytes, near the limit of 255.
std::string cjk_name(int count, const std::string& ending);

// The answer of one command: its "ok" value or its "err" text, and the events before it.
struct Reply {
    std::optional<json> ok;
    std::string err;
    std::vector<json> events;
    std::string stderr_text;
};

struct VaultBed {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path lib = dir / "lib";
    fs::path vault = dir / "vault";

    VaultBed();
    // Writes `content` at `rel` below the library; returns the path.
    fs::path add(const std::string& rel, const std::string& content) const;
    // One command through kl-invoke, as `user` (a name for setpriv) when given.
    Reply run(const std::string& cmd, const json& args, const std::optional<std::string>& user = std::nullopt) const;
    Reply quarantine(const fs::path& file, const fs::path& vault_dir, const std::optional<fs::path>& retained = {},
                     const std::optional<std::string>& link_type = {}) const;
    Reply restore(const fs::path& original) const;
    std::vector<json> listing() const;  // get_quarantined_files, which must answer
    fs::path db_path() const;
};

// Whether `p` holds exactly `bytes`, with a short message when not (no dump of contents).
testing::AssertionResult holds(const fs::path& p, const std::string& bytes);

// The kind of entry at `p` without following a link: 'f' file, 'l' link, 'd' folder, '-' none.
char entry_kind(const fs::path& p);
nlink_t link_count(const fs::path& p);

}  // namespace kltest
