/*
 * Puts a downloaded executable in place of the current one through a PendingFile in the same
 * folder. beside checks the target and creates the file, and check_room_for and write serve the
 * transfer. install then copies the target's current mode onto the file before PendingFile
 * finishes it and places it over the target.
 */
#include "shell/staged_executable.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace kl::shell {

namespace {

Error failed(std::string_view what, const std::filesystem::path& path, Error cause) {
    return with_context(std::move(cause), std::string(what) + " " + path.string() + ": ");
}

// Reads errno at the moment it is called, so it must directly follow the failing system call.
Error failed(std::string_view what, const std::filesystem::path& path) {
    return failed(what, path, errno_error(errno));
}

// The target's mode, when it is a regular file.
Result<mode_t> regular_file_mode(const std::filesystem::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return failed("cannot read", target);
    if (!S_ISREG(st.st_mode)) return make_error(target.string() + " is not a regular file");
    // Keeps only the permission, setuid, setgid and sticky bits, which is the form fchmod takes.
    // stat follows symbolic links, so a link to a regular file passes this check.
    return st.st_mode & 07777;
}

}  // namespace

Result<StagedExecutable> StagedExecutable::beside(const std::filesystem::path& target) {
    if (auto mode = regular_file_mode(target); !mode) return std::move(mode).take_error();
    remove_abandoned_pending_files(target.parent_path());
    // Mode 0600 keeps the incoming bytes non-executable and private until install applies the
    // target's mode.
    auto file = PendingFile::create(target, 0600);
    if (!file) return failed("cannot create a file beside", target, std::move(file).take_error());
    return StagedExecutable(target, std::move(*file));
}

Status StagedExecutable::check_room_for(uint64_t bytes) const {
    struct statvfs st{};
    if (::fstatvfs(file_.fd(), &st) != 0) return failed("cannot read the free space beside", target_);
    // Multiplies the blocks free to unprivileged processes by the fragment size, measured on the
    // pending file's own volume. For example, 1000 blocks of 4096 bytes give 4096000 bytes.
    uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (bytes > free)
        return make_error(ErrorKind::NoSpace, "the package is " + std::to_string(bytes) + " bytes but only " +
                                                  std::to_string(free) + " bytes are free in " +
                                                  target_.parent_path().string());
    return {};
}

Status StagedExecutable::write(std::string_view bytes) {
    if (Status s = file_.write(bytes); !s) return failed("cannot write", file_.path(), std::move(s).take_error());
    return {};
}

Status StagedExecutable::install() {
    // The mode is read again here, so a mode change made to the target during the transfer carries
    // over. A target removed in the meantime stops the install before anything is replaced.
    auto mode = regular_file_mode(target_);
    if (!mode) return std::move(mode).take_error();
    if (::fchmod(file_.fd(), *mode) != 0) return failed("cannot set the mode of", file_.path());
    if (Status s = file_.finish(true); !s) return failed("cannot write", file_.path(), std::move(s).take_error());
    if (Status s = file_.place(true, true); !s) return failed("cannot replace", target_, std::move(s).take_error());
    return {};
}

}  // namespace kl::shell
