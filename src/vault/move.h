// Moving one entry into or out of the vault without ever replacing anything.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "vault/observer.h"

namespace kl {

namespace fs = std::filesystem;

// The texts put before the system's text for each way a move can fail.
struct MoveTexts {
    std::string_view rename;  // the rename failed for another reason than another volume
    std::string_view copy;    // the copy across volumes failed: nothing changed
    std::string_view remove;  // the copy is in place but the source could not be removed
};

struct MoveResult {
    Status status;
    bool copied = false;  // the move crossed volumes
    bool placed = false;  // the entry stands at `to`, also when removing the source failed
};

// Moves the entry at `from` (a regular file, or a symbolic link, which moves as the link)
// to `to`, where nothing may stand. On one volume a rename; across volumes a copy that
// reaches the disk under a temporary name, then takes the name `to`, and only then is
// the source removed. Each step reached is told to `steps` when given.
MoveResult move_entry(const fs::path& from, const fs::path& to, const MoveTexts& texts, MoveObserver* steps);

// Whether the entry at `path` can be taken out of its folder: the folder may be written,
// and neither it nor the entry is immutable or append-only, nor the folder sticky against
// this user. Error: the system's text for why not.
Status check_removable(const fs::path& path);

// The moves, restores and clean-ups of one process run one at a time, so that none of
// them sees another's record before its file has moved.
std::mutex& vault_mutex();

inline void tell(MoveObserver* steps, MoveStep step) {
    if (steps) steps->reached(step);
}

}  // namespace kl
