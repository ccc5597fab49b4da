// A new executable written beside the one it replaces: a temporary file in the same
// folder (so the final rename is atomic), written as the bytes arrive, synced, given the
// old file's mode and renamed over it. Until then the old executable is untouched; a
// staged file that is not installed is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kl::shell {

class StagedExecutable {
public:
    // Creates the temporary file beside `target`, which must be a regular file.
    static Result<StagedExecutable> beside(const std::filesystem::path& target);

    StagedExecutable(StagedExecutable&& other) noexcept;
    StagedExecutable& operator=(StagedExecutable&&) = delete;
    ~StagedExecutable();  // removes the temporary file unless it was installed

    // Whether `bytes` more fit on the volume; an error that says how much is free if not.
    Status check_room_for(uint64_t bytes) const;
    Status write(std::string_view bytes);
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return temp_; }

    // Syncs the file, gives it the target's current mode and renames it over the target.
    Status install();

private:
    StagedExecutable(std::filesystem::path target, std::filesystem::path temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    void discard();

    std::filesystem::path target_, temp_;
    int fd_ = -1;
};

}  // namespace kl::shell
