// Writing a file whole through a temporary file beside it, so that a reader never sees it
// half written and two writers never write one file at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl {

// A new file in the folder of `target`, hidden and named after it and after the process
// that writes it (".NAME.tmp-PID-N"), that becomes `target` only once placed; dropped
// before that, or still there when the process ends (end_process), it is removed.
class PendingFile {
public:
    // `suffix` ends the temporary name (an extension, for readers that go by it).
    // Errors of this type are the system's text alone, of the kind its number names.
    static Result<PendingFile> create(const std::filesystem::path& target, std::string_view suffix = {},
                                      mode_t mode = 0644);
    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Writes all of `bytes` at the file's offset.
    Status write(std::string_view bytes);

    // Ends the writing: with `durable` the content reaches the disk first. Then closed.
    Status finish(bool durable);
    // Puts the finished file at the target, replacing what is there, or with `replace`
    // false refusing an existing target (of kind AlreadyExists); with `durable` the folder
    // entry reaches the disk too. On failure the file stays pending and is removed.
    Status place(bool replace, bool durable);

private:
    PendingFile(std::filesystem::path path, std::filesystem::path target, int fd)
        : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}
    std::filesystem::path path_;
    std::filesystem::path target_;
    int fd_ = -1;
};

// Removes the pending files of `target` left by processes that have ended (killed before
// they could remove them); those of running processes stay. A file that cannot be removed
// stays too.
void remove_abandoned_pending_files(const std::filesystem::path& target);

// Writes `data` as the whole content of `target` through a PendingFile. With `replace`
// false an existing target is kept and the error says so (of kind AlreadyExists).
Status write_file_atomically(const std::filesystem::path& target, const std::string& data, bool replace);

// Renames `from` to `to` unless something stands at `to`: atomic, never replacing.
// Returns 0, or the system's error number (EEXIST when `to` is taken, EXDEV across volumes).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder holding `path` to disk, so that a new or removed entry in it survives
// a crash. Error: the system's text.
Status sync_parent_folder(const std::filesystem::path& path);

}  // namespace kl
