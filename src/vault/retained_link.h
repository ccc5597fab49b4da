// The link a quarantine may leave where a file was, pointing to the copy the user keeps,
// and the rules for telling such a link from the user's own file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/vault_records.h"

namespace kl {

namespace fs = std::filesystem;

// What a quarantine leaves where the file was: nothing, a hard link to the kept file, a
// relative symbolic link to it, or a hard link where one can be made and else a symbolic one.
enum class LinkType { None, Hardlink, Symlink, Auto };

// Makes `link` a link to `target` by `link_type` ("Auto" swallows every failure and may
// make none) and says which kind it made. Room is made first only where
// clear_retained_place allows it. Errors: "Link target file does not exist: ", "Failed to
// create parent folder: ", "Failed to create hardlink: ", "Failed to create symlink: ",
// each followed by the path or the cause.
Result<std::optional<RetainedLinkKind>> create_retained_link(const fs::path& target, const fs::path& link,
                                                             LinkType link_type);

// The path leading from the folder holding `link` to `target`, over the canonical forms
// of both ("/m/Album/a.mp3" to "/m/Keep/a.mp3" gives "../Keep/a.mp3"). Errors: "Source link
// path has no parent directory", "Failed to canonicalize source path: ", "Failed to
// canonicalize target path: ".
Result<fs::path> relative_link_target(const fs::path& link, const fs::path& target);

// A symbolic link at `link` storing `relative_target` as it is. Error: the system's text.
Status create_symlink_file(const fs::path& relative_target, const fs::path& link);

// Whether `place` still leads to the kept file: it is that file under another name, or a
// symbolic link to it.
bool holds_retained_link(const fs::path& place, const fs::path& kept);

enum class PlaceState {
    Empty,    // nothing stood there
    Cleared,  // what a quarantine left stood there and was removed (a removal error is ignored)
    Taken,    // the user's own file stands there and is left alone
};

// What is known of a place: the kept file a link there led to, and the file coming back.
struct PlaceFacts {
    std::optional<fs::path> kept;
    std::optional<fs::path> returning;
};

// Makes room at `place` for a file coming back or a link being made, removing only what
// loses nothing: a symbolic link (its target there or gone), a regular file with more than
// one name (its content lives on under the others), or one whose bytes are those of the
// kept file or of the file coming back. A different file, a folder or anything else is Taken.
PlaceState clear_retained_place(const fs::path& place, const PlaceFacts& facts = {});

}  // namespace kl
