// A new executable written beside the one it replaces: a pending file in the same folder
// (so the final rename is atomic), written as the bytes arrive, synced, given the old
// file's mode and renamed over it. Until then the old executable is untouched; a staged
// file that is not installed is removed, also when the process ends first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace kl::shell {

class StagedExecutable {
public:
    // Creates the pending file beside `target`, which must be a regular file, after
    // removing those that ended processes left there.
    static Result<StagedExecutable> beside(const std::filesystem::path& target);

    // Whether `bytes` more fit on the volume; an error that says how much is free if not.
    Status check_room_for(uint64_t bytes) const;
    Status write(std::string_view bytes);
    int fd() const { return file_.fd(); }

    // Syncs the file, gives it the target's current mode and renames it over the target.
    Status install();

private:
    StagedExecutable(std::filesystem::path target, PendingFile file)
        : target_(std::move(target)), file_(std::move(file)) {}

    std::filesystem::path target_;
    PendingFile file_;
};

}  // namespace kl::shell
