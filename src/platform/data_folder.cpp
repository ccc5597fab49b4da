#include "platform/data_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "base/worker_threads.h"

namespace kl {

namespace {

constexpr const char* kComeForwardName = "kestralune.wake";
constexpr const char* kAlreadyRunning = "Kestralune is already running with the data folder ";
constexpr auto kRestartWait = std::chrono::seconds(30);

// The folders this process owns, by identity (asking again is not refused), with their
// lock files' descriptors.
struct OwnedFolder {
    dev_t dev;
    ino_t ino;
    int fd;
};
struct Owned {
    std::mutex mutex;
    std::vector<OwnedFolder> folders;
};

Owned& owned() {
    static auto* o = new Owned;  // never destroyed: the locks last as long as the process
    return *o;
}

constexpr std::string_view kEnding = " ending";

// What the owner wrote into the lock file: its process number, and whether it is ending.
struct OwnerNote {
    pid_t pid = 0;
    bool ending = false;
};

OwnerNote owner_of(int fd) {
    char buf[64];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    OwnerNote note;
    if (n <= 0) return note;
    auto [end, ec] = std::from_chars(buf, buf + n, note.pid);
    if (ec != std::errc()) note.pid = 0;
    note.ending = std::string_view(end, static_cast<size_t>(buf + n - end)).rfind(kEnding, 0) == 0;
    return note;
}

// The note is always as long, so that rewriting it in place never shows a reader a part.
bool write_note(int fd, bool ending) {
    const std::string text = std::to_string(::getpid()) + (ending ? std::string(kEnding) : std::string(kEnding.size(), ' ')) + "\n";
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

Status own_data_folder(const fs::path& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return errno_error(errno);
    std::lock_guard guard(owned().mutex);
    for (const auto& f : owned().folders) {
        if (f.dev == st.st_dev && f.ino == st.st_ino) return {};
    }

    const fs::path lock = folder / kDataFolderLockName;
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return errno_error(errno);
    bool locked = try_lock(fd);
    if (!locked && errno != EWOULDBLOCK) {
        int e = errno;
        ::close(fd);
        return errno_error(e);
    }
    // A restart starts the new process before the old one has ended: an owner on its way
    // out is waited for.
    const auto deadline = std::chrono::steady_clock::now() + kRestartWait;
    while (!locked && owner_of(fd).ending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        locked = try_lock(fd);
    }
    if (!locked) {
        pid_t owner = owner_of(fd).pid;
        ::close(fd);
        std::string text = kAlreadyRunning + folder.string();
        if (owner > 0) text += " (process " + std::to_string(owner) + ")";
        return make_error(ErrorKind::Busy, std::move(text));
    }
    if (::ftruncate(fd, 0) != 0 || !write_note(fd, false)) {
        int e = errno;
        ::close(fd);  // lets go of the lock too
        return errno_error(e);
    }
    owned().folders.push_back({st.st_dev, st.st_ino, fd});
    return {};  // the descriptor stays open, and the lock held, until the process ends
}

void hand_over_data_folders(bool ending) {
    std::lock_guard guard(owned().mutex);
    for (const auto& f : owned().folders) (void)write_note(f.fd, ending);
}

bool is_already_running(const Status& s) {
    return !s && s.kind() == ErrorKind::Busy && s.error().rfind(kAlreadyRunning, 0) == 0;
}

Status answer_come_forward_requests(const fs::path& folder, std::function<void()> wake) {
    const fs::path fifo = folder / kComeForwardName;
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return errno_error(errno);
    // Read and write: the owner is a writer too, so reading never sees the end of the input.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno_error(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return errno_error(EEXIST);
    }
    return spawn_detached([fd, wake = std::move(wake)] {
        char buf[64];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) wake();
            else if (n < 0 && errno != EINTR) return;
        }
    });
}

bool ask_owner_to_come_forward(const fs::path& folder) {
    const fs::path fifo = folder / kComeForwardName;
    // Without a reader the open fails at once (ENXIO): the owner has no window to show.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

}  // namespace kl
