// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a service manager, Ctrl-C) turned into
// an ordinary call on a thread of its own, so that the process can end the way it ends
// when the user asks it to.
#pragma once

#include <functional>

namespace kl {

// From now on the first of those signals calls `on_signal` with its number, once, on a
// detached thread; any later one has its default action (the process ends at once, should
// the orderly end stall). The signal handler itself only writes to a
// pipe. Started programs get the default dispositions back when they execute.
// Call at most once per process. When no pipe or thread can be had, the signals keep
// their default action (the process ends at once).
void watch_termination_signals(std::function<void(int signal)> on_signal);

}  // namespace kl
