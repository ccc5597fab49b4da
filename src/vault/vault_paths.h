// Paths of the vault and the export: normal forms, the mirror of a path below a folder,
// whether one path lies within another, and a free name beside a taken one.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

// Absolute (against the working folder) and lexically normal, without a trailing
// separator: "/a/./b/../c/" gives "/a/c". An empty path stays empty.
fs::path absolute_normal(const fs::path& p);

// `folder` followed by every component of `path` after its root ("/home/u/a.mp3" below
// "/v" is "/v/home/u/a.mp3"). Both are expected in absolute_normal form.
fs::path mirrored_path(const fs::path& folder, const fs::path& path);

// True when `inner` is `outer` or lies below it, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer);

// The path with every link of its existing part resolved (the rest kept as written), so
// that two spellings of one place compare equal. Error: the system's text.
Result<fs::path> resolved_path(const fs::path& p);

// The file is certainly gone: its folder is there and holds nothing of that name. A
// folder that is missing too (a drive not plugged in) or a path that cannot be examined
// says nothing.
bool vault_file_gone(const fs::path& vault_file);

// `path` itself when nothing stands there, else the first of "a (2).mp3", "a (3).mp3", ...
// beside it that is free. Links count as taken, dangling ones too.
fs::path free_name_beside(const fs::path& path);

}  // namespace kl
