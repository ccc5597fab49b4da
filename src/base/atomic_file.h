// Writing a file whole through a temporary file beside it, so that a reader never sees it
// half written and two writers never write one file at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl {

// A new file in the folder of `target` that becomes `target` only once placed; dropped
// before that, or still there when the process ends (end_process), it is removed. Its
// name is short, hidden, without an extension a reader could go by, and names the process
// that writes it (".kestralune-tmp-PID-N"), so it fits beside a name of any length and a
// later start can tell whether its writer is gone.
class PendingFile {
public:
    // Errors of this type are the system's text alone, of the kind its number names.
    static Result<PendingFile> create(const std::filesystem::path& target, mode_t mode = 0644);
    // The same in the folder open as `folder_fd` (its path `folder` for messages), with
    // `name` the target's name there: nothing on the way is looked up again, so a link
    // put in place of the folder meanwhile cannot lead the file elsewhere.
    static Result<PendingFile> create_in(int folder_fd, const std::filesystem::path& folder, const std::string& name,
                                         mode_t mode = 0644);
    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    int fd() const { return fd_; }
    // The temporary file's own path, while it is pending.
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
    PendingFile(int folder_fd, std::string name, std::string target_name, std::filesystem::path path, int fd)
        : folder_fd_(folder_fd), name_(std::move(name)), target_name_(std::move(target_name)), path_(std::move(path)), fd_(fd) {}
    int folder_fd_ = -1;
    std::string name_;         // the temporary name in the folder
    std::string target_name_;  // the name it takes when placed
    std::filesystem::path path_;
    int fd_ = -1;
};

// Whether a file name is one of a pending file, of this version or of earlier ones
// (".NAME.tmp-PID-N", with the name's extension after it at times).
bool is_pending_file_name(std::string_view name);

// Removes the pending files in `folder` left by processes that have ended (killed before
// they could remove them); those of running processes stay. A file that cannot be removed
// stays too.
void remove_abandoned_pending_files(const std::filesystem::path& folder);

// From now on, each folder that a pending file is first made in is added to `journal`
// before the file is made, so that a later start can find what a killed process left.
void note_pending_folders_in(const std::filesystem::path& journal);

// Removes the abandoned pending files in each folder that `journal` lists, then empties it.
void remove_pending_files_noted_in(const std::filesystem::path& journal);

// Writes `data` as the whole content of `target` through a PendingFile. With `replace`
// false an existing target is kept and the error says so (of kind AlreadyExists).
Status write_file_atomically(const std::filesystem::path& target, const std::string& data, bool replace);

// Renames `from` to `to` unless something stands at `to`: atomic, never replacing.
// Returns 0, or the system's error number (EEXIST when `to` is taken, EXDEV across volumes).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `place` another name of the file `existing` names, replacing what stands at
// `place` in one step: the new name is made beside it under a pending name first.
// Error: the system's text.
Status link_in_place(const std::filesystem::path& existing, const std::filesystem::path& place);

// Flushes the folder holding `path` to disk, so that a new or removed entry in it survives
// a crash. Error: the system's text.
Status sync_parent_folder(const std::filesystem::path& path);

}  // namespace kl
