// The link a quarantine may leave where a file was, pointing to the copy the user keeps,
// and the rule for what may be removed to make room at such a place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

// Makes `link` a link to `target` by `link_type`: "Hardlink", "Symlink" (relative), or
// "Auto" (a hard link, else a relative symbolic link, every failure swallowed). Room is
// made first only where clear_retained_place allows it. Errors: "Link target file does
// not exist: ", "Failed to create parent folder: ", "Failed to create hardlink: ",
// "Failed to create symlink: ", "Unsupported link type: ", each followed by the path,
// the cause or the type.
Status create_retained_link(const fs::path& target, const fs::path& link, std::string_view link_type);

// The path leading from the folder holding `link` to `target`, over the canonical forms
// of both ("/m/Album/a.mp3" to "/m/Keep/a.mp3" gives "../Keep/a.mp3"). Errors: "Source link
// path has no parent directory", "Failed to canonicalize source path: ", "Failed to
// canonicalize target path: ".
Result<fs::path> relative_link_target(const fs::path& link, const fs::path& target);

// A symbolic link at `link` storing `relative_target` as it is. Error: the system's text.
Status create_symlink_file(const fs::path& relative_target, const fs::path& link);

enum class PlaceState {
    Empty,    // nothing stood there
    Cleared,  // a retained link stood there and was removed (a removal error is ignored)
    Taken,    // the user's own file stands there and is left alone
};

// Makes room at `place` for a file coming back or a link being made, removing only what a
// quarantine leaves: a symbolic link (its target there or gone) or a regular file with
// more than one name, whose content lives on under the others. A file with one name, a
// folder or anything else is Taken.
PlaceState clear_retained_place(const fs::path& place);

}  // namespace kl
