#include "shell/staged_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kl::shell {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path) {
    return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

Result<StagedExecutable> StagedExecutable::beside(const std::filesystem::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return errno_error("cannot read", target);
    if (!S_ISREG(st.st_mode)) return make_error(target.string() + " is not a regular file");
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno_error("cannot create a file beside", target);
    return StagedExecutable(target, temp, fd);
}

StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.temp_.clear();
}

StagedExecutable::~StagedExecutable() { discard(); }

void StagedExecutable::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status StagedExecutable::check_room_for(uint64_t bytes) const {
    struct statvfs st{};
    if (::fstatvfs(fd_, &st) != 0) return errno_error("cannot read the free space beside", target_);
    uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (bytes > free)
        return make_error(ErrorKind::NoSpace, "the package is " + std::to_string(bytes) + " bytes but only " +
                                                  std::to_string(free) + " bytes are free in " +
                                                  target_.parent_path().string());
    return {};
}

Status StagedExecutable::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error("cannot write", temp_);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status StagedExecutable::install() {
    struct stat st{};
    if (::stat(target_.c_str(), &st) != 0) return errno_error("cannot read", target_);
    if (!S_ISREG(st.st_mode)) return make_error(target_.string() + " is not a regular file");
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return errno_error("cannot set the mode of", temp_);
    if (::fsync(fd_) != 0) return errno_error("cannot sync", temp_);
    if (::close(fd_) != 0) {
        fd_ = -1;
        return errno_error("cannot write", temp_);
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno_error("cannot replace", target_);
    temp_.clear();
    // The rename itself reaches the disk with the folder; the new file is in place either way.
    if (int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace kl::shell
