#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kl {

namespace {

int g_write_end = -1;

void on_signal_received(int signal) {
    int saved = errno;
    unsigned char n = static_cast<unsigned char>(signal);
    (void)!::write(g_write_end, &n, 1);  // a full pipe already holds a pending signal
    errno = saved;
}

}  // namespace

void watch_termination_signals(std::function<void(int signal)> on_signal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const int read_end = fds[0];
    try {
        std::thread([read_end, on_signal = std::move(on_signal)] {
            unsigned char n = 0;
            for (;;) {
                ssize_t r = ::read(read_end, &n, 1);
                if (r == 1) break;
                if (r < 0 && errno == EINTR) continue;
                return;
            }
            // A second signal ends the process at once, should the orderly end stall.
            for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
            on_signal(n);
        }).detach();
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    g_write_end = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal_received;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // reads and waits elsewhere go on as if nothing happened
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

}  // namespace kl
